// A profile of any content, its description read into rooms of every size:
// well-formed UTF-8 within the room, and nothing that a terminal acts on or
// that turns the text around it (C0, DEL and C1 controls, bidi controls).
#include "fuzz_support.h"
#include "stitcher/formats/icc_profile.h"

#include <cstring>
#include <vector>

// The next code point of the text, or -1 when it is no UTF-8.
static int64_t next_code_point(const unsigned char *s, size_t n, size_t *i)
{
    const unsigned char b = s[*i];
    const int extra = b < 0x80             ? 0
                      : (b & 0xE0) == 0xC0 ? 1
                      : (b & 0xF0) == 0xE0 ? 2
                      : (b & 0xF8) == 0xF0 ? 3
                                           : -1;
    if (extra < 0 || *i + extra >= n)
        return -1;
    int64_t c = extra == 0 ? b : b & (0x3F >> extra);
    for (int k = 1; k <= extra; k++) {
        if ((s[*i + k] & 0xC0) != 0x80)
            return -1;
        c = c << 6 | (s[*i + k] & 0x3F);
    }
    static const int64_t least[] = {0, 0x80, 0x800, 0x10000};
    *i += extra + 1;
    return c < least[extra] || c > 0x10FFFF ? -1 : c;
}

static bool shown_safely(int64_t c)
{
    return c >= 0x20 && !(c >= 0x7F && c < 0xA0) && c != 0x061C && c != 0x200E && c != 0x200F &&
           !(c >= 0x202A && c <= 0x202E) && !(c >= 0x2066 && c <= 0x2069) && !(c >= 0xD800 && c < 0xE000);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    survive_fatal_errors();
    // Every input a profile by its signature, so that the tags are what varies.
    if (size < 128 || size > ICC_PROFILE_MAX)
        return 0;
    std::vector<unsigned char> bytes(data, data + size);
    memcpy(bytes.data() + 36, "acsp", 4);
    icc_profile *p = new_icc_profile("fuzz.icc", bytes.data(), bytes.size());
    check(p != nullptr);
    for (size_t room : {1, 2, 3, 4, 5, 16, 128, 4096}) {
        std::vector<unsigned char> out(room + 1, 0xAA);
        icc_profile_description(p, reinterpret_cast<char *>(out.data()), room);
        const size_t n = strnlen(reinterpret_cast<char *>(out.data()), room);
        check(n < room && out[room] == 0xAA);
        for (size_t i = 0; i < n;)
            check(shown_safely(next_code_point(out.data(), n, &i)));
    }
    free_icc_profile(p);
    return 0;
}
