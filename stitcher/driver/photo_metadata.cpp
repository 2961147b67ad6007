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

// Names the photos whose profile differs from first's, when any does.
static void warn_if_mixed(const stitch_context *ctx, const image_desc *first, const char *msg)
{
    std::string list;
    int differ = 0;
    for (int k = 0; k < ctx->nimages; k++) {
        const image_desc *d = &ctx->images[k];
        if (!image_lands(ctx, k) || same_icc_profile(d->profile, first->profile))
            continue;
        if (++differ <= LISTED)
            list += "  " + std::string(d->name) + ": " + describe(d->profile) + "\n";
    }
    if (differ == 0)
        return;
    if (differ > LISTED)
        list += "  and " + std::to_string(differ - LISTED) + " more\n";
    print_warning(msg, describe(first->profile).c_str(), first->name, list.c_str());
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
    const image_desc *first = nullptr; // the first photo with a profile
    const image_desc *first_page = nullptr;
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
        d->profile = shared_profile(&distinct, m.profile);
        m.profile = nullptr;
        if (!first && d->profile)
            first = d;
        first_page = first_page ? first_page : d;
        free_image_metadata(&m);
    }
    if (!markers)
        keep_saved_markers(nullptr);
    keep_icc_profile(first ? first->profile : nullptr);
    // A layered TIFF's pages carry each its own, until it is written
    // (release_page_profile); flat files carry the one kept.
    const int kind = output_kind(ctx->pano->format);
    if (kind == OUTPUT_TIFF_LAYERED) {
        if (first_page)
            warn_if_mixed(ctx, first_page, msg_mixed_pages);
        return;
    }
    if (first)
        warn_if_mixed(ctx, first, kind == OUTPUT_PPM ? msg_mixed_ppm : msg_mixed);
    for (int k = 0; k < ctx->nimages; k++)
        release_page_profile(&ctx->images[k]);
}

void release_page_profile(image_desc *d)
{
    free_icc_profile(d->profile);
    d->profile = nullptr;
}
