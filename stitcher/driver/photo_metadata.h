// The colour profile and the JPEG markers of a run, decided on the main
// thread from the photos' headers before the output's first row is written,
// so that no thread's timing changes them.
#pragma once

struct image_desc;
struct stitch_context;

// Reads the header of every photo that lands in the panorama, in the order
// they are blended, without decoding pixels. The panorama carries the first
// profile and the first set of JPEG markers found, and when photos differ in
// their profiles, one warning names the profile written and each photo that
// differs (for a layered TIFF, the first page's: some readers show every
// page in it). For a layered TIFF, whose pages carry each its photo's profile,
// each photo keeps its profile (photos with the same one share a copy) until
// release_page_profile; otherwise none is held past the reading of its
// header. Says what becomes of each
// photo's EXIF orientation on the way (which may end the run). Nothing in
// colour mode, where no file is read.
void choose_panorama_metadata(stitch_context *ctx);
// Once the photo's page is written: its profile's copy is released when no
// other photo holds it.
void release_page_profile(image_desc *d);
