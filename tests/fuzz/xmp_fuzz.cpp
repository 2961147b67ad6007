// An XMP packet of any content made true to another image: it only loses
// text (what stays is the packet's own, in order), and the signature stays.
#include "fuzz_support.h"
#include "stitcher/formats/xmp.h"

#include <cstring>
#include <vector>

static const char signature[] = "http://ns.adobe.com/xap/1.0/";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<unsigned char> block(signature, signature + sizeof signature);
    block.insert(block.end(), data, data + size);
    const std::vector<unsigned char> before = block;
    const uint64_t n = xmp_for_image(block.data(), block.size());
    check(n >= sizeof signature && n <= block.size());
    check(memcmp(block.data(), signature, sizeof signature) == 0);
    // A subsequence of what it was.
    size_t j = sizeof signature;
    for (size_t i = sizeof signature; i < n; i++, j++)
        while (j < before.size() && before[j] != block[i])
            j++;
    check(j <= before.size());
    return 0;
}
