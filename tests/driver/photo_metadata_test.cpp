// The photos' profiles on the way to the panorama: one copy of each distinct
// profile, shared by the photos that carry it, held only for the pages of a
// layered TIFF and until each is written.
#include "stitcher/driver/photo_metadata.h"
#include "stitcher/formats/icc_profile.h"
#include "stitcher/formats/jpeg.h"
#include "stitcher/formats/panorama_file.h"
#include "stitcher/script/image_desc.h"
#include "stitcher/script/stitch_context.h"
#include "tests/formats/format_testing.h"

#include <vector>

namespace
{

class PhotoProfiles : public FormatTest
{
  protected:
    std::vector<image_desc> images;
    std::vector<std::string> names;
    pano_file pano{};
    stitch_context ctx{};

    void TearDown() override
    {
        for (image_desc &d : images)
            release_page_profile(&d);
        forget_icc_profile();
        free_saved_markers();
        FormatTest::TearDown();
    }
    // A TIFF photo that carries the profile (none when empty).
    void add(const std::string &name, const std::string &profile)
    {
        icc_profile *p = profile.empty() ? nullptr : new_icc_profile("p.icc", profile.data(), profile.size());
        keep_icc_profile(p); // what a TIFF file written now carries
        free_icc_profile(p);
        write_all(tiff_writer(path(name).c_str(), 4, 2, uchar_RGB, 0), pattern(4, 2, uchar_RGB));
        forget_icc_profile();
        names.push_back(path(name));
        image_desc d{};
        d.index = static_cast<int>(images.size());
        d.dest_rect = {0, 0, 4, 2};
        images.push_back(d);
        for (size_t i = 0; i < images.size(); i++)
            images[i].name = const_cast<char *>(names[i].c_str());
    }
    void choose(output_format format)
    {
        pano.format = format;
        ctx = {&pano, static_cast<int>(images.size()), images.data(), 0, nullptr, nullptr, 0};
        choose_panorama_metadata(&ctx);
    }
};

} // namespace

// Photos 0, 1 and 4 carry one profile (1's written on another day), 2 another,
// 3 none.
TEST_F(PhotoProfiles, OneCopyOfEachKeptForThePagesAlone)
{
    const std::string adobe = icc_profile_with("Adobe RGB (1998)");
    std::string again = adobe;
    again.replace(24, 12, std::string(12, '\x01'));
    for (const std::string &p : {adobe, again, icc_profile_with("ProPhoto", true), std::string(), adobe})
        add("photo" + std::to_string(images.size()) + ".tif", p);
    testing::internal::CaptureStderr();
    choose(OUTPUT_TIFF_LAYERED);
    testing::internal::GetCapturedStderr();
    const icc_profile *a = images[0].profile;
    ASSERT_NE(a, nullptr);
    const icc_profile *want[] = {a, a, images[2].profile, nullptr, a};
    for (size_t k = 0; k < images.size(); k++)
        EXPECT_EQ(images[k].profile, want[k]) << k;
    EXPECT_TRUE(images[2].profile && images[2].profile != a && images[2].profile->holders == 1);
    EXPECT_EQ(kept_icc_profile(), a);
    EXPECT_EQ(a->holders, 4) << "three pages and the panorama's";
    for (int k : {0, 1, 4})
        release_page_profile(&images[k]);
    EXPECT_EQ(a->holders, 1);
    EXPECT_TRUE(std::string(reinterpret_cast<const char *>(a->data), a->length) == adobe);

    // Flat kinds: the panorama's alone.
    for (output_format flat : {int(OUTPUT_TIFF), int(OUTPUT_JPEG), OUTPUT_PSD | OUTPUT_BIG}) {
        testing::internal::CaptureStderr();
        choose(flat);
        testing::internal::GetCapturedStderr();
        for (const image_desc &d : images)
            EXPECT_EQ(d.profile, nullptr) << flat;
        ASSERT_NE(kept_icc_profile(), nullptr);
        EXPECT_EQ(kept_icc_profile()->holders, 1) << flat;
        EXPECT_TRUE(std::string(reinterpret_cast<const char *>(kept_icc_profile()->data),
                                kept_icc_profile()->length) == adobe);
    }
}
