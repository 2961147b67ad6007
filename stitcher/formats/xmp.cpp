#include "stitcher/formats/xmp.h"

#include <cstring>

// With its NUL: the packet's text starts after it.
static const char signature[] = "http://ns.adobe.com/xap/1.0/";

bool is_xmp_packet(const unsigned char *data, uint64_t length)
{
    return length >= sizeof signature && memcmp(data, signature, sizeof signature) == 0;
}
