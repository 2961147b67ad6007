/*
 * String and file helpers for the pipeline: heap copies and joins, prefix and suffix tests with
 * optional case folding, whole-file reading with CR LF folded to LF, line numbers for error
 * messages, writing a string to a new output file, a path's directory made absolute, character
 * substitution and clamped integer parsing.
 */
#include "stitcher/pipeline/string2.h"
#include "stitcher/pipeline/output_file.h"

#include "stitcher/pipeline/fileio.h"
#include "stitcher/pipeline/keloerror.h"
#include "stitcher/pipeline/memory.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static const char msg_nul[] = "Script-error: line %d of %s holds a NUL byte: the file is damaged.\n";

char *sdup(const char *s)
{
    size_t n = strlen(s) + 1;
    // n counts the terminator, so memcpy copies the NUL too.
    return static_cast<char *>(memcpy(checked_malloc(n), s, n));
}

char *sadd(const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b);
    char *r = static_cast<char *>(aligned_malloc(la + lb + 1));
    // Unlike sdup, a failed allocation comes back to the caller as null.
    if (!r)
        return nullptr;
    memcpy(r, a, la);
    memcpy(r + la, b, lb + 1);
    return r;
}

static int same_text(const char *a, const char *b, size_t n, int ignore_case)
{
    if (!ignore_case)
        return memcmp(a, b, n) == 0;
    // Each byte goes through unsigned char, since tolower takes only unsigned char values and EOF.
    for (size_t i = 0; i < n; i++)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
            return 0;
    return 1;
}

int sstartswith(const char *s, const char *prefix, int ignore_case)
{
    size_t ls = strlen(s), lp = strlen(prefix);
    return lp <= ls && same_text(s, prefix, lp, ignore_case);
}

int sendswith(const char *s, const char *suffix, int ignore_case)
{
    size_t ls = strlen(s), lx = strlen(suffix);
    // The lx <= ls test keeps s + ls - lx inside s; for "a.JPG" and ".jpg" with ignore_case, the
    // last four bytes from offset 1 are compared.
    return lx <= ls && same_text(s + ls - lx, suffix, lx, ignore_case);
}

const char *non_regular_kind(const char *path)
{
    struct stat st;
    // stat follows symbolic links, and a path that cannot be looked at yields null, as a regular
    // file does.
    if (stat(path, &st) != 0 || S_ISREG(st.st_mode))
        return nullptr;
    if (S_ISFIFO(st.st_mode))
        return "a FIFO";
    if (S_ISSOCK(st.st_mode))
        return "a socket";
    if (S_ISCHR(st.st_mode))
        return "a character device";
    if (S_ISBLK(st.st_mode))
        return "a block device";
    return S_ISDIR(st.st_mode) ? "a folder" : "a special file";
}

char *sfilein(const char *path)
{
    size_t length;
    int error;
    return sfilein(path, &length, &error);
}

char *sfilein(const char *path, size_t *length, int *error)
{
    struct stat st;
    *error = 0;
    if (stat(path, &st) != 0) {
        *error = errno;
        return nullptr;
    }
    // *error stays 0 here, which tells an empty or sizeless file from a failure.
    if (st.st_size <= 0)
        return nullptr;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    // A file past the address space (32-bit x86) is not read cut short.
    size_t size = alloc_size(st.st_size);
    // The extra byte holds the terminator; the SIZE_MAX test keeps size + 1 from wrapping to 0.
    char *text = size < SIZE_MAX ? static_cast<char *>(aligned_malloc(size + 1)) : nullptr;
    if (!text) {
        close(fd);
        *error = ENOMEM;
        return nullptr;
    }
    int64_t got = read_full(fd, text, size);
    // errno is saved before close, which could overwrite it.
    if (got < 0)
        *error = errno;
    close(fd);
    if (got < 0) {
        aligned_free(text);
        return nullptr;
    }
    // Text mode: a CR that ends a line is dropped.
    size_t n = 0;
    // Compaction in place: n never passes i, so no write overtakes a read; "a\r\nb" becomes "a\nb"
    // with n = 3, while a lone CR stays.
    for (size_t i = 0; i < static_cast<size_t>(got); i++)
        if (!(text[i] == '\r' && i + 1 < static_cast<size_t>(got) && text[i + 1] == '\n'))
            text[n++] = text[i];
    text[n] = '\0';
    *length = n;
    return text;
}

int text_line_number(const char *text, size_t offset)
{
    int64_t line = 1;
    for (size_t i = 0; i < offset; i++)
        if (text[i] == '\n' || (text[i] == '\r' && text[i + 1] != '\n'))
            line++;
    return static_cast<int>(std::min<int64_t>(line, INT32_MAX));
}

void refuse_nul_bytes(const char *text, size_t length, const char *path)
{
    // memchr searches all length bytes, past the first NUL.
    const void *nul = memchr(text, '\0', length);
    if (nul)
        print_error(msg_nul,
                    text_line_number(text, static_cast<size_t>(static_cast<const char *>(nul) - text)), path);
}

int sfileout(const char *text, const char *path)
{
    int fd = create_output_file(path);
    if (fd < 0)
        return -1;
    int status = write_full(fd, text, strlen(text));
    // A failed close also makes the result -1.
    if (close(fd) != 0)
        status = -1;
    return status;
}

static std::string current_directory()
{
    std::string dir(256, '\0');
    // getcwd fails with ERANGE while the buffer is too short; the size doubles until the path
    // fits.
    while (!getcwd(dir.data(), dir.size())) {
        kassert(errno == ERANGE);
        dir.resize(dir.size() * 2);
    }
    // Trims the buffer to the path's real length.
    dir.resize(strlen(dir.c_str()));
    return dir;
}

char *get_directory(const char *path)
{
    const char *slash = strrchr(path, '/');
    // part keeps its slash: "img/a.tif" with working folder "/work" gives "/work/img/", and a name
    // without a slash gives "/work/".
    std::string part = slash ? std::string(path, static_cast<size_t>(slash - path + 1)) : std::string();
    std::string dir;
    if (!part.empty() && part[0] == '/')
        dir = part;
    else {
        dir = current_directory();
        if (dir.empty() || dir.back() != '/')
            dir += '/';
        dir += part;
    }
    return sdup(dir.c_str());
}

char *sreplace(char *s, const char *from, const char *to)
{
    // Pairs run up to the shorter of from and to, and later pairs see earlier changes: from "ab",
    // to "bc" turns 'a' into 'c'.
    for (char *p = s; *p; p++)
        for (size_t k = 0; from[k] && to[k]; k++)
            if (*p == from[k])
                *p = to[k];
    return s;
}

int satoi(const char *s)
{
    long v = strtol(s, nullptr, 10);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int>(v);
}
