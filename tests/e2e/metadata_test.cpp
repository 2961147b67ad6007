// The photos' colour profile and EXIF in the panorama, the same bytes whatever
// the threads; EXIF orientations honoured on request and otherwise named.
#include "e2e_testing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace
{

#define REQUIRE_TOOLS()                                                                                      \
    if (!have_magick() || !file_exists("/usr/bin/exiftool") || !file_exists("/usr/bin/tiffcp"))              \
    GTEST_SKIP() << "ImageMagick, exiftool or libtiff-tools is not installed"

std::string shq(const std::string &s) { return "'" + s + "'"; }

run_result shell(const std::string &command) { return run_program({"/bin/sh", "-c", command}); }

std::string icc_of(const std::string &f) { return shell("exiftool -b -icc_profile " + shq(f)).out; }

// The crops scene, small, its photos in the order 1, 3, 4, 2: the last two do
// not reach the first row, so a run that wrote row 0 before reading photo-02
// would miss what it carries.
struct tagged_scene {
    scene_files s = generate_scene("crops", {"--scale", "0.125", "--format", "jpg"});
    std::string script(const std::string &kind) const
    {
        return reordered_script(s, "s.txt", {0, 2, 3, 1}, "p f2 w248 h124 v360 n\"" + kind + "\"");
    }
    std::string photo(int n) const { return s.dir + "/photo-0" + std::to_string(n) + ".jpg"; }
    void tag(int n, const std::string &profile, const std::string &tags = "") const
    {
        write_file(photo(n) + ".icc", profile);
        const std::string icc = "-icc_profile'<='" + shq(photo(n) + ".icc");
        ASSERT_EQ(
            shell("exiftool -q -overwrite_original -n " + icc + " " + tags + " " + shq(photo(n))).status, 0);
    }
};

using SameBytes = ::testing::TestWithParam<const char *>;

// Photo-02 alone carries a profile and a camera's EXIF, thumbnail included.
TEST_P(SameBytes, OnEveryRunAndTheTaggedPhotosProfile)
{
    REQUIRE_TOOLS();
    const std::string kind = GetParam(), out = output_file(kind);
    const tagged_scene t;
    const std::string profile = icc_profile_with("Zenthra test RGB"), thumb = t.s.dir + "/thumb.jpg";
    ASSERT_EQ(shell("convert " + shq(t.photo(1)) + " -resize 16x16 " + shq(thumb)).status, 0);
    t.tag(2, profile,
          "-Make=Zenthra -ExifImageWidth=74 -ExifImageHeight=86 -Orientation=6 -ThumbnailImage'<='" +
              shq(thumb));
    // Ten runs at once for each thread count: their timing differs the more.
    const std::string runs = "cd " + shq(t.s.dir) +
                             " && for j in 1 2 8; do for i in 0 1 2 3 4 5 6 7 8 9; do " + "mkdir $j-$i; (" +
                             shq(ZENTHRA_BIN) + " -c -q -s 0 -j $j -o $j-$i/out " + shq(t.script(kind)) +
                             " || echo $j-$i failed) & done; wait; done; for f in [128]-*/" + out +
                             "; do cmp -s $f 1-0/" + out + " || echo $f differs; done";
    ASSERT_EQ(shell(runs).out, "");
    const std::string file = t.s.dir + "/1-0/" + out;
    if (kind.starts_with("TIFF_m")) {
        // A page per photo, in blend order: only photo-02's carries one.
        for (int page = 0; page < 4; page++) {
            const std::string one = t.s.dir + "/page" + std::to_string(page) + ".tif";
            ASSERT_EQ(run_program({"/usr/bin/tiffcp", file + "," + std::to_string(page), one}).status, 0);
            EXPECT_TRUE(icc_of(one) == (page == 3 ? profile : "")) << "page " << page;
        }
    } else if (kind != "PPM") {
        EXPECT_TRUE(icc_of(file) == profile);
    }
    if (kind.starts_with("JPEG")) {
        EXPECT_EQ(run_program({"/usr/bin/exiftool", "-s", "-s", "-Make", "-ExifImageWidth",
                               "-ExifImageHeight", "-Orientation#", "-ThumbnailImage", "-Validate", file})
                      .out,
                  "Make: Zenthra\nExifImageWidth: 248\nExifImageHeight: 124\nOrientation: 1\nValidate: OK\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SameBytes,
                         ::testing::Values("JPEG q90", "TIFF", "TIFF b1", "TIFF_m", "TIFF_m b1", "PSD", "PSB",
                                           "PPM"));

// zenthra -c -q with the arguments, in cwd when given, killed after 30 s.
run_result bounded(const std::vector<std::string> &args, const std::string &cwd = "")
{
    std::vector<std::string> argv = {"/usr/bin/timeout", "-s", "KILL", "30", ZENTHRA_BIN, "-c", "-q"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, "", cwd);
}

// Photos with three profiles and one without: one warning, under -q too,
// names the profile written and the photos that differ; a layered TIFF's
// pages each carry their own, and the warning names the first page's, which
// some readers show every page in. A description is shown without what a
// terminal would act on (CSI, a bidi override).
TEST(Profiles, MixedOnesAreNamed)
{
    REQUIRE_TOOLS();
    const tagged_scene t;
    const std::string adobe = icc_profile_with("Adobe RGB (1998)");
    std::string again = adobe; // written again by another program on another day
    again.replace(24, 12, std::string(12, '\x01'));
    std::string hostile = icc_profile_with("Pro__Photo", true);
    hostile.replace(172 + 2 * 3, 4, "\x00\x9b\x20\x2e", 4); // U+009B U+202E in UTF-16
    t.tag(3, adobe);
    t.tag(2, hostile);
    t.tag(4, again);
    const std::string warning =
                          "Warning: the photos have different colour profiles, and nothing is converted",
                      differ = " of " + t.photo(3) + ". These photos differ:\n  " + t.photo(1) +
                               ": none\n  " + t.photo(2) + ": \"Pro??Photo\"\n",
                      pages =
                          "Warning: the pages of this layered TIFF carry different colour profiles, each its "
                          "photo's, and some readers show every page in the first page's profile (none, of " +
                          t.photo(1) + "). These photos differ:\n  " + t.photo(3) +
                          ": \"Adobe RGB (1998)\"\n  " + t.photo(4) + ": \"Adobe RGB (1998)\"\n  " +
                          t.photo(2) + ": \"Pro??Photo\"\n";
    const std::pair<const char *, std::string> cases[] = {
        {"JPEG q90", warning + ": the panorama carries \"Adobe RGB (1998)\"" + differ},
        {"PPM", warning + " (a PPM panorama carries none): the first is \"Adobe RGB (1998)\"" + differ},
        {"TIFF_m", pages},
        {"TIFF_m b1", pages},
    };
    for (const auto &[kind, want] : cases) {
        run_result r = bounded({"-s", "0", "-o", t.s.dir + "/" + kind, t.script(kind)});
        EXPECT_EQ(r.status, 0) << kind;
        EXPECT_EQ(r.err, want) << kind;
    }
    EXPECT_TRUE(icc_of(t.s.dir + "/JPEG q90.jpg") == adobe);
    EXPECT_TRUE(file_exists(t.s.dir + "/PPM.ppm"));
    // photo-04's profile differs from photo-03's only in its date: its page
    // carries the one copy of them.
    for (const char *layered : {"TIFF_m.tif", "TIFF_m b1.tif"})
        for (int page = 0; page < 4; page++) {
            const std::string one = t.s.dir + "/page" + std::to_string(page) + ".tif";
            const std::string file = t.s.dir + "/" + layered + "," + std::to_string(page);
            ASSERT_EQ(run_program({"/usr/bin/tiffcp", file, one}).status, 0);
            EXPECT_TRUE(icc_of(one) == (page == 0 ? "" : page == 3 ? hostile : adobe)) << file;
        }
}

// The lines of `exiftool -a -G1 -s` of a JPEG that are not true of it, a
// width x height image stitched or rendered back from photos: another size,
// another orientation than 1, the photo's previews or extended XMP.
std::string untrue_lines(const std::string &file, int width, int height)
{
    const std::string w = std::to_string(width), h = std::to_string(height);
    std::istringstream lines(shell("exiftool -a -G1 -s " + shq(file)).out);
    std::string untrue;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line); // "[Group]   Tag   : value"
        std::string group, tag, colon, value;
        words >> group >> tag >> colon >> std::ws;
        std::getline(words, value);
        bool ok = group != "[FlashPix]" && tag != "HasExtendedXMP";
        if (tag == "ImageWidth" || tag == "ExifImageWidth")
            ok = value == w;
        else if (tag == "ImageHeight" || tag == "ExifImageHeight")
            ok = value == h;
        else if (tag == "ImageSize")
            ok = value == w + "x" + h;
        else if (tag == "Orientation")
            ok = value == "Horizontal (normal)";
        if (!ok)
            untrue += line + "\n";
    }
    return untrue;
}

// What the tests below tag: a title, a rating and keywords, which every file
// keeps, and a size and orientation of a camera's, which none may.
const std::string subject = "-XMP-dc:Title=Pier -XMP-xmp:Rating=3 -XMP-dc:Subject=sea -XMP-dc:Subject=boat",
                  camera =
                      " -XMP-tiff:ImageWidth=600 -XMP-tiff:ImageHeight=1000 -XMP-exif:ExifImageWidth=600 "
                      "-XMP-exif:ExifImageHeight=1000 -XMP-tiff:Orientation#=6";
const std::string subject_kept = "Pier\n3\nsea, boat\n";

std::string subject_of(const std::string &file)
{
    return shell("exiftool -s3 -XMP-dc:Title -XMP-xmp:Rating -XMP-dc:Subject " + shq(file)).out;
}

// Tags the file, in its folder.
void exiftool(const std::string &options, const std::string &file)
{
    const std::string dir = std::filesystem::path(file).parent_path();
    ASSERT_EQ(
        shell("cd " + shq(dir) + " && exiftool -q -overwrite_original " + options + " " + shq(file)).status,
        0)
        << options;
}

// The inverse run of the tagged scene from pano, in a folder of its own: the
// photos there.
struct rendered_back {
    std::string dir;
    run_result r;
    rendered_back(const tagged_scene &t, const std::string &pano) : dir(t.s.dir + "/back")
    {
        std::filesystem::create_directories(dir);
        write_file(dir + "/scene.txt", read_file(t.script("JPEG q90")));
        r = bounded({"-i", pano, "scene.txt"}, dir);
    }
    std::string photo(int n) const { return dir + "/photo-0" + std::to_string(n) + ".jpg"; }
};

// The first photo (of those with markers) says in its XMP, in each form that
// writers use, what is true of it alone; the panorama and the photos
// rendered back from it say their own size and orientation, and keep the
// title, rating and keywords. Before, the panorama said 600 x 1000 turned a
// quarter (and -auto-orient turned it), and so did every photo rendered back.
TEST(Xmp, SizesAndOrientationAreTheFilesOwnTheSubjectStays)
{
    REQUIRE_TOOLS();
    const std::string big = " '-XMP-dc:Description<=description.txt'";
    const std::pair<const char *, std::string> cases[] = {
        {"elements", subject + camera},
        {"attributes", "-api compact=shorthand " + subject + camera},
        {"extended packets", subject + camera + big},
    };
    for (const auto &[form, tags] : cases) {
        SCOPED_TRACE(form);
        const tagged_scene t;
        write_file(t.s.dir + "/description.txt", std::string(70000, 'd')); // beyond one marker
        const std::string pano = t.s.dir + "/out.jpg";
        exiftool(tags, t.photo(1));
        run_result r = bounded({"-s", "0", "-o", t.s.dir + "/out", t.script("JPEG q90")});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(untrue_lines(pano, 248, 124), "");
        EXPECT_EQ(subject_of(pano), subject_kept);
        EXPECT_EQ(shell("convert " + shq(pano) + " -auto-orient -format %wx%h info:").out, "248x124");
        // A panorama tagged as the photo was: its photos rendered back.
        exiftool(tags, pano);
        const rendered_back back(t, pano);
        EXPECT_EQ(back.r.status, 0);
        EXPECT_EQ(back.r.err, "");
        for (int n = 1; n <= 4; n++) {
            const key_values &p = t.s.photos[size_t(n) - 1];
            EXPECT_EQ(untrue_lines(back.photo(n), std::stoi(p.at("width")), std::stoi(p.at("height"))), "")
                << n;
            EXPECT_EQ(subject_of(back.photo(n)), subject_kept) << n;
        }
    }
}

// Adds count APP2 "FPXR" markers (a camera's FlashPix preview) of 60,000
// bytes each right after the file's start-of-image.
void add_flashpix(const std::string &file, int count)
{
    const std::string payload = std::string("FPXR\0\x01\x02", 7) + std::string(60000, 'p');
    std::string marker = {'\xFF', '\xE2', char((payload.size() + 2) >> 8), char((payload.size() + 2) & 255)};
    marker += payload;
    std::string jpeg = read_file(file), markers;
    for (int i = 0; i < count; i++)
        markers += marker;
    write_file(file, jpeg.insert(2, markers));
}

// 1,000 FlashPix markers (60 MB) in the first photo, or in the panorama that
// inverse mode renders back from: every file written stays small. Before,
// each carried all 60 MB.
TEST(Previews, APhotosFlashPixStaysBehind)
{
    REQUIRE_TOOLS();
    const tagged_scene t;
    const std::string pano = t.s.dir + "/out.jpg";
    add_flashpix(t.photo(1), 1000);
    run_result r = bounded({"-s", "0", "-o", t.s.dir + "/out", t.script("JPEG q90")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_LT(file_size(pano), 1000000);
    EXPECT_EQ(untrue_lines(pano, 248, 124), "");

    add_flashpix(pano, 1000);
    const rendered_back back(t, pano);
    EXPECT_EQ(back.r.status, 0);
    EXPECT_EQ(back.r.err, "");
    for (int n = 1; n <= 4; n++)
        EXPECT_LT(file_size(back.photo(n)), 1000000) << n;
}

// photo-01 stored turned as orientation n needs (6: a quarter turn
// counter-clockwise), as a JPEG tagged n, in the scene's script instead.
struct Orientation : ::testing::Test {
    scene_files s = generate_scene("crops", {"--scale", "0.125", "--format", "ppm"});
    const std::string jpg = s.dir + "/turned.jpg";
    // That script, as name, with the editor's line first.
    run_result run(const std::string &name, const std::string &line, const std::string &out)
    {
        std::string text = read_file(s.script);
        text.replace(text.find("photo-01.ppm"), 12, "turned.jpg");
        write_file(s.dir + "/" + name, line + "\n" + text);
        return stitch({"-q", "-o", s.dir + "/" + out, s.dir + "/" + name});
    }
};

// The turned pixels themselves are checked by the JPEG reader's tests.
TEST_F(Orientation, SixAndEightAreHonouredOnRequestAndOthersRefused)
{
    REQUIRE_TOOLS();
    for (int n = 2; n <= 8; n++) {
        const std::string on = std::to_string(n), rotate = n == 8 ? " -rotate 90 " : " -rotate -90 ";
        const std::string make =
            "convert photo-01.ppm" + rotate + "turned.jpg && exiftool -q -n -Orientation=" + on;
        ASSERT_EQ(shell("cd " + shq(s.dir) + " && " + make + " -overwrite_original turned.jpg").status, 0);
        run_result r = run("s.vtx", "#-honorexiforientation 1", "honoured" + on);
        if (n != 6 && n != 8) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "exif rotation " + on + " not implemented in " + jpg + "\n");
            EXPECT_FALSE(file_exists(s.dir + "/honoured" + on + ".tif"));
            continue;
        }
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "") << n;
        // Not honoured: stitched as stored, and said so with the size; a
        // script that asks in a line it does not read hears why.
        for (const auto &[name, line, note] :
             {std::tuple<const char *, const char *, const char *>{"s.vtx", "#-honorexiforientation 0", ""},
              {"s.txt", "#-honorexiforientation 1", " (only .vtx scripts read #-honorexiforientation)"},
              {"u.txt", "#-honorexiforientation 0", ""},
              {"t.txt", "", ""}}) {
            r = run(name, line, "stored");
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "Warning: " + jpg + " has EXIF orientation " + on +
                                 ", which this run does not honour: it is stitched as stored" + note +
                                 ".\nWarning: image " + jpg +
                                 " is 124x74 in its file but 74x124 in the script.\n")
                << name << " " << line;
        }
    }
}

} // namespace
