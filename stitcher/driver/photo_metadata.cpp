#include "stitcher/driver/photo_metadata.h"

#include "stitcher/driver/warp_and_blend.h"
#include "stitcher/formats/icc_profile.h"
#include "stitcher/formats/image_file.h"
#include "stitcher/formats/jpeg.h"
#include "stitcher/formats/output_format.h"
#include "stitcher/formats/panorama_file.h"
#include "stitcher/pipeline/keloerror.h"
#include "stitcher/script/image_desc.h"
#include "stitcher/script/stitch_context.h"

#include <string>
#include <vector>

static const char msg_mixed[] =
    "Warning: the photos have different colour profiles, and nothing is converted: the panorama "
    "carries %s of %s. These photos differ:\n%s";
static const char msg_mixed_ppm[] =
    "Warning: the photos have different colour profiles, and nothing is converted (a PPM panorama "
    "carries none): the first is %s of %s. These photos differ:\n%s";
static const char msg_mixed_pages[] =
    "Warning: the pages of this layered TIFF carry different colour profiles, each its photo's, and some "
    "readers show every page in the first page's profile (%s, of %s). These photos differ:\n%s";

// Photos named in the warning; the rest are counted.
enum { LISTED = 20 };

static std::string describe(const icc_profile *p)
{
    if (!p)
        return "none";
    char text[128];
    icc_profile_description(p, text, sizeof text);
    return text[0] ? "\"" + std::string(text) + "\"" : "a profile without description";
}

// The photos whose profile differs from the one that the warning names, with
// their profiles described: decided as each header is read, so that a flat
// panorama's run holds no photo's profile but the one it writes.
struct differing {
    std::string list; // the first LISTED, a line each
    int count = 0;
    void add(const image_desc *d)
    {
        if (++count <= LISTED)
            list += "  " + std::string(d->name) + ": " + describe(d->profile) + "\n";
    }
};

static void warn_if_mixed(const differing &differ, const image_desc *named, const char *msg)
{
    if (!named || differ.count == 0)
        return;
    std::string list = differ.list;
    if (differ.count > LISTED)
        list += "  and " + std::to_string(differ.count - LISTED) + " more\n";
    print_warning(msg, describe(named->profile).c_str(), named->name, list.c_str());
}

// The profile read (owned), as the copy of the same profile that an earlier
// photo holds when there is one.
static icc_profile *shared_profile(std::vector<icc_profile *> *distinct, icc_profile *p)
{
    if (!p)
        return nullptr;
    for (icc_profile *q : *distinct)
        if (same_icc_profile(p, q)) {
            free_icc_profile(p);
            return share_icc_profile(q);
        }
    distinct->push_back(p);
    return p;
}

void choose_panorama_metadata(stitch_context *ctx)
{
    if (ctx->color_mode)
        return;
    const int kind = output_kind(ctx->pano->format);
    const bool layered = kind == OUTPUT_TIFF_LAYERED;
    // The profile that the warning names: a flat panorama's (the first
    // photo's that has one), or a layered TIFF's first page's.
    image_desc *named = nullptr;
    const icc_profile *first = nullptr; // the panorama's
    differing differ;
    bool markers = false;
    std::vector<icc_profile *> distinct;
    for (int k = 0; k < ctx->nimages; k++) {
        if (!image_lands(ctx, k))
            continue;
        image_desc *d = &ctx->images[k];
        image_metadata m = read_image_metadata(d->name);
        check_exif_orientation(d->name, m.orientation);
        if (m.markers && !markers) {
            keep_saved_markers(m.markers);
            m.markers = nullptr;
            markers = true;
        }
        free_icc_profile(d->profile);
        d->profile = layered ? shared_profile(&distinct, m.profile) : m.profile;
        m.profile = nullptr;
        free_image_metadata(&m);
        first = first ? first : d->profile;
        if (!named && (layered || d->profile))
            named = d;
        // Before a flat panorama's profile is found, photos have none, which
        // differs from it once there is one.
        else if (!named || !same_icc_profile(d->profile, named->profile))
            differ.add(d);
        // A layered TIFF's pages carry each its own, until it is written
        // (release_page_profile); flat files carry the panorama's.
        if (!layered && d != named)
            release_page_profile(d);
    }
    if (!markers)
        keep_saved_markers(nullptr);
    keep_icc_profile(first);
    warn_if_mixed(differ, named, layered ? msg_mixed_pages : kind == OUTPUT_PPM ? msg_mixed_ppm : msg_mixed);
    if (!layered && named)
        release_page_profile(named);
}

void release_page_profile(image_desc *d)
{
    free_icc_profile(d->profile);
    d->profile = nullptr;
}
