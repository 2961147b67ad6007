// XMP packets (a JPEG's APP1 marker: the namespace's signature, then the
// packet's XML text).
#pragma once
#include <cstdint>

// Whether the marker's bytes are a main XMP packet (not one of the
// extended packets that continue it).
bool is_xmp_packet(const unsigned char *data, uint64_t length);
