// XMP packets (a JPEG's APP1 marker: the namespace's signature, then the
// packet's XML text).
#pragma once
#include <cstdint>

// Whether the marker's bytes are a main XMP packet (not one of the
// extended packets that continue it).
bool is_xmp_packet(const unsigned char *data, uint64_t length);

// Makes the packet in buf (length bytes) true to another image written with
// it: removes, as attributes and as elements, the properties that state the
// photo's size and orientation (tiff:ImageWidth, tiff:ImageLength,
// tiff:Orientation, exif:PixelXDimension, exif:PixelYDimension, under
// whatever prefixes the packet binds to their namespaces; the EXIF states
// them) and the link to extended packets (xmpNote:HasExtendedXMP); keeps
// the rest as it is. The new length, never more; a block that is no main
// XMP packet keeps its bytes.
uint64_t xmp_for_image(unsigned char *buf, uint64_t length);
