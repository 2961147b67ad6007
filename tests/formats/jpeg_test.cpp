/*
 * Checks the JPEG reader and writer against cjpeg, djpeg, jpeginfo, exiftool and ImageMagick.
 * Decoded pixels must match djpeg byte for byte, and encoded files must stay within an error bound
 * and pass jpeginfo. EXIF orientations 6 and 8 are applied only when honouring is on. APPn markers
 * and a colour profile kept from one file must reach the JPEGs written after it, including from
 * another thread. The helpers at the top walk and build marker sequences and pixel buffers. The
 * JpegFile fixture clears the kept markers, the kept profile and the orientation setting around
 * each test, because that state outlives any single reader or writer.
 */
#include "format_testing.h"

#include "settings_guard.h"
#include "stitcher/formats/exif.h"
#include "stitcher/formats/icc_profile.h"
#include "stitcher/formats/jpeg.h"
#include "stitcher/pipeline/memory.h"

#include <thread>

using ::testing::ExitedWithCode;

// One APPn segment: its code (0xE0 to 0xEF) and its payload without the length field. Equality
// compares both, so whole lists can be checked with one EXPECT_EQ.
struct marker {
    int code;
    bytes data;
    bool operator==(const marker &o) const { return code == o.code && data == o.data; }
};

// The APPn markers of a JPEG file up to its first scan, in file order.
static std::vector<marker> app_markers(const std::string &file)
{
    std::vector<marker> out;
    // Starts past the two-byte start-of-image. Each segment is 0xFF, a code byte, then a
    // big-endian 16-bit length that counts itself but not the two marker bytes.
    size_t p = 2;
    // Four bytes are needed for a segment head. A byte other than 0xFF at p ends the walk.
    while (p + 4 <= file.size() && static_cast<unsigned char>(file[p]) == 0xFF) {
        int code = static_cast<unsigned char>(file[p + 1]);
        // For example, length bytes 0x01 0x10 give 272, so the payload is the 270 bytes from p+4
        // up to p+2+272.
        size_t len = (static_cast<unsigned char>(file[p + 2]) << 8) | static_cast<unsigned char>(file[p + 3]);
        // Stops at start-of-scan, at a length too short to count itself, or at a segment running
        // past the end. A damaged file therefore yields a shorter list instead of a read out of
        // bounds.
        if (code == 0xDA || len < 2 || p + 2 + len > file.size())
            break;
        if (code >= 0xE0 && code <= 0xEF)
            out.push_back({code, bytes(file.begin() + static_cast<ptrdiff_t>(p + 4),
                                       file.begin() + static_cast<ptrdiff_t>(p + 2 + len))});
        // Skips the two marker bytes plus the length, which already includes its own two bytes.
        p += 2 + len;
    }
    return out;
}

// The file with a marker inserted right after its start-of-image.
static std::string with_marker(const std::string &jpeg, int code, const bytes &payload)
{
    // The length field counts its own two bytes, so a 300-byte payload gives 302, written as 0x01
    // 0x2E. The 16-bit field limits payloads to 65533 bytes.
    size_t len = payload.size() + 2;
    std::string m = {'\xFF', static_cast<char>(code), static_cast<char>(len >> 8),
                     static_cast<char>(len & 255)};
    // Each call puts its marker first, so markers inserted one after another end up in reverse
    // order of insertion.
    return jpeg.substr(0, 2) + m + std::string(payload.begin(), payload.end()) + jpeg.substr(2);
}

// A colour profile in its APP2 form: "ICC_PROFILE", chunk 1 of 1, then the
// profile (but for its signature, its contents do not matter to a reader).
static bytes icc_marker()
{
    // A 14-byte header: the name, a NUL, the chunk number and the chunk count. The length is
    // passed explicitly because the literal holds a NUL.
    bytes b = to_bytes(std::string("ICC_PROFILE\0\x01\x01", 14));
    // 300 bytes of filler as the profile body.
    for (int i = 0; i < 300; i++)
        b.push_back(static_cast<unsigned char>(i * 7));
    // The profile starts after the 14-byte header, and its signature sits at byte 36 of the
    // profile.
    memcpy(&b[14 + 36], "acsp", 4);
    return b;
}

// Pixels of a PPM or PGM text as RGB.
static bytes pnm_pixels(const std::string &pnm, int *width = nullptr, int *height = nullptr)
{
    // A failed header scan returns an empty buffer and leaves width and height untouched.
    int w, h, maxval, n = 0;
    char magic[3] = {};
    // %n records the offset just past the maximum value. The single whitespace byte after it is
    // skipped by the n + 1 below.
    if (sscanf(pnm.c_str(), "%2s %d %d %d%n", magic, &w, &h, &maxval, &n) != 4)
        return {};
    bytes raw(pnm.begin() + n + 1, pnm.end());
    if (width)
        *width = w;
    if (height)
        *height = h;
    // A P6 body is already RGB. Anything else, such as P5 grey from djpeg, has each byte tripled
    // into R, G and B.
    if (magic[1] == '6')
        return raw;
    bytes rgb;
    for (unsigned char g : raw)
        rgb.insert(rgb.end(), {g, g, g});
    return rgb;
}

// A binary P6 with maximum value 255, which is the input form cjpeg reads.
static std::string ppm_text(const bytes &rgb, int w, int h)
{
    return "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" +
           std::string(rgb.begin(), rgb.end());
}

// Rotates an RGB image as EXIF orientation 6 (90 degrees clockwise) or 8.
static bytes rotated(const bytes &rgb, int w, int h, int orientation)
{
    // The output has the same byte count as the input. Only the shape changes, from w by h to h by
    // w.
    bytes out(rgb.size());
    // Output is h wide and w high.
    for (int y = 0; y < w; y++)
        for (int x = 0; x < h; x++) {
            // Orientation 6 maps output (x, y) to source column y, row h-1-x. With w=24 and h=16,
            // output (0,0) comes from source (0,15), the bottom-left corner. Orientation 8 maps it
            // to column w-1-y, row x, so output (0,0) comes from source (23,0).
            int sx = orientation == 6 ? y : w - 1 - y;
            int sy = orientation == 6 ? h - 1 - x : x;
            // Output rows are h pixels wide, hence y * h + x; source rows are w wide.
            memcpy(&out[(static_cast<size_t>(y) * h + x) * 3], &rgb[(static_cast<size_t>(sy) * w + sx) * 3],
                   3);
        }
    return out;
}

class JpegFile : public FormatTest
{
  protected:
    // Clears kept markers and turns orientation honouring off, so nothing set by an earlier test
    // leaks into this one.
    void SetUp() override
    {
        FormatTest::SetUp();
        free_saved_markers();
        set_honor_exiforientation(0);
    }
    // Also forgets the kept ICC profile, which SetUp leaves alone.
    void TearDown() override
    {
        free_saved_markers();
        forget_icc_profile();
        set_honor_exiforientation(0);
        FormatTest::TearDown();
    }
    // A JPEG made by cjpeg from the pixels.
    std::string cjpeg(const bytes &rgb, int w, int h, const std::string &options, const std::string &name)
    {
        // Writes the pixels as PPM next to the target and runs cjpeg on it. The path is returned
        // even if cjpeg failed; the failure is reported by the expectation.
        write_file(path(name + ".ppm"), ppm_text(rgb, w, h));
        run_result r =
            sh("cjpeg " + options + " -outfile " + shq(path(name)) + " " + shq(path(name + ".ppm")));
        EXPECT_EQ(r.status, 0) << r.err;
        return path(name);
    }
    // Keeps the file's markers and profile for the JPEGs written next; its orientation.
    int keep_markers_of(const std::string &file)
    {
        // The markers list goes to keep_saved_markers and is not freed here, while the profile is
        // freed right after being kept.
        saved_marker *markers;
        icc_profile *profile;
        int orientation = 0;
        // Writer output without an EXIF segment reports 1 here, as the markers test expects.
        EXPECT_EQ(jpeg_read_metadata(file.c_str(), &markers, &profile, &orientation), 0);
        keep_saved_markers(markers);
        keep_icc_profile(profile);
        free_icc_profile(profile);
        return orientation;
    }
    bytes djpeg(const std::string &file, int *w = nullptr, int *h = nullptr)
    {
        // Any stderr output from djpeg, such as a warning about damaged data, fails the test.
        // pnm_pixels turns a P5 result into RGB.
        run_result r = sh("djpeg -rgb -pnm " + shq(file));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "") << "djpeg complained about " << file;
        return pnm_pixels(r.out, w, h);
    }
};

TEST_F(JpegFile, DecodesExactlyAsDjpeg)
{
    REQUIRE_TOOL("cjpeg");
    REQUIRE_TOOL("djpeg");
    // With the default 2x2 subsampling an MCU covers 16 by 16 pixels, so both edges end in partial
    // blocks.
    const int w = 37, h = 23; // not a multiple of the 16-pixel blocks
    bytes rgb = pattern(w, h, uchar_RGB);
    // Default settings, no subsampling, horizontal-only subsampling, progressive, and restart
    // markers with optimised Huffman tables. Every case reuses d.jpg.
    for (const char *options : {"", "-sample 1x1", "-sample 2x1", "-progressive", "-restart 1 -optimize"}) {
        SCOPED_TRACE(options);
        std::string file = cjpeg(rgb, w, h, options, "d.jpg");
        image_reader *ir = jpeg_reader(file.c_str());
        ASSERT_NE(ir, nullptr);
        EXPECT_EQ(ir->width, w);
        EXPECT_EQ(ir->height, h);
        EXPECT_EQ(ir->pixformat, uchar_RGB);
        // Byte-for-byte equality requires the reader to decode with the same IDCT and upsampling
        // choices as djpeg.
        EXPECT_EQ(read_all(ir), djpeg(file));
    }
}

TEST_F(JpegFile, GreyIsDeliveredAsRgb)
{
    REQUIRE_TOOL("cjpeg");
    // -grayscale gives a one-component file, yet the reader still reports uchar_RGB.
    std::string file = cjpeg(pattern(19, 11, uchar_RGB), 19, 11, "-grayscale", "g.jpg");
    image_reader *ir = jpeg_reader(file.c_str());
    ASSERT_NE(ir, nullptr);
    EXPECT_EQ(ir->pixformat, uchar_RGB);
    bytes got = read_all(ir);
    EXPECT_EQ(got, djpeg(file));
    // Every pixel must have three equal samples.
    for (size_t i = 0; i < got.size(); i += 3)
        ASSERT_TRUE(got[i] == got[i + 1] && got[i] == got[i + 2]);
}

TEST_F(JpegFile, CmykAndYcckAreRefusedWithTheName)
{
    REQUIRE_TOOL("convert");
    // ImageMagick converts the raw RGB to a CMYK JPEG.
    magick_from_raw(pattern(8, 8, uchar_RGB), 8, 8, "rgb", 8, "-colorspace CMYK", path("cmyk.jpg"));
    // Stderr is captured so the refusal message can be checked for the file name and the colour
    // space.
    testing::internal::CaptureStderr();
    EXPECT_EQ(jpeg_reader(path("cmyk.jpg").c_str()), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(path("cmyk.jpg")), std::string::npos) << err;
    // ImageMagick stores CMYK as YCCK; both are four-sample colour spaces.
    EXPECT_TRUE(err.find("CMYK") != std::string::npos || err.find("YCCK") != std::string::npos) << err;
}

// Round trips of a smooth picture at quality 95 stay within 8 levels per
// sample, 1.5 on average.
TEST_F(JpegFile, RoundTripsStayWithinTheBoundAndOutsideToolsAgree)
{
    REQUIRE_TOOL("djpeg");
    REQUIRE_TOOL("jpeginfo");
    const int w = 61, h = 37;
    bytes rgb = smooth(w, h);
    for (int progressive = 0; progressive < 2; progressive++) {
        SCOPED_TRACE(progressive ? "progressive" : "baseline");
        std::string file = path("rt.jpg");
        // The last argument selects progressive output.
        write_all(jpeg_writer(file.c_str(), w, h, uchar_RGB, 95, progressive), rgb);
        run_result info = sh("jpeginfo -c " + file);
        EXPECT_EQ(info.status, 0) << info.out;
        // jpeginfo -c prints " P " for progressive or " N " for baseline, and "OK" when the data
        // checks out.
        EXPECT_NE(info.out.find(progressive ? " P " : " N "), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("OK"), std::string::npos) << info.out;
        bytes got = read_all(jpeg_reader(file.c_str()));
        EXPECT_EQ(got, djpeg(file));
        ASSERT_EQ(got.size(), rgb.size());
        int worst = 0;
        double sum = 0;
        // Tracks the worst and the mean absolute difference over all samples. Here there are
        // 61*37*3 = 6771 samples, so the sum may reach about 10156.
        for (size_t i = 0; i < got.size(); i++) {
            int d = std::abs(got[i] - rgb[i]);
            worst = std::max(worst, d);
            sum += d;
        }
        EXPECT_LE(worst, 8);
        EXPECT_LE(sum / static_cast<double>(got.size()), 1.5);
    }
}

TEST_F(JpegFile, QualityIsHonoured)
{
    bytes rgb = pattern(64, 64, uchar_RGB);
    write_all(jpeg_writer(path("q30.jpg").c_str(), 64, 64, uchar_RGB, 30, 0), rgb);
    write_all(jpeg_writer(path("q95.jpg").c_str(), 64, 64, uchar_RGB, 95, 0), rgb);
    // The quality-30 file must be less than half the size of the quality-95 file.
    EXPECT_LT(read_file(path("q30.jpg")).size() * 2, read_file(path("q95.jpg")).size());
}

// ---- EXIF orientation ----

TEST_F(JpegFile, OrientationSixAndEightAreRotatedOnlyWhenHonoured)
{
    REQUIRE_TOOL("cjpeg");
    REQUIRE_TOOL("exiftool");
    const int w = 24, h = 16;
    std::string plain = cjpeg(pattern(w, h, uchar_RGB), w, h, "-quality 95", "plain.jpg");
    // exiftool below changes only metadata, so djpeg's decode of the plain file is the reference
    // for every variant.
    bytes pixels = djpeg(plain);
    for (int orientation : {6, 8})
        for (const char *order : {"II", "MM"}) {
            SCOPED_TRACE(std::to_string(orientation) + order);
            std::string file = path("o.jpg");
            write_file(file, read_file(plain));
            // -n writes the orientation as a number. II and MM select little- and big-endian EXIF.
            ASSERT_EQ(sh("exiftool -q -overwrite_original -n -Orientation=" + std::to_string(orientation) +
                         " -ExifByteOrder=" + order + " " + file)
                          .status,
                      0);
            // Off: the dimensions and pixels are those of the plain file.
            set_honor_exiforientation(0);
            image_reader *ir = jpeg_reader(file.c_str());
            ASSERT_NE(ir, nullptr);
            EXPECT_EQ(ir->width, w);
            EXPECT_EQ(read_all(ir), pixels);

            // On: width and height swap and the pixels match the helper's rotation.
            set_honor_exiforientation(1);
            ir = jpeg_reader(file.c_str());
            ASSERT_NE(ir, nullptr);
            EXPECT_EQ(ir->width, h);
            EXPECT_EQ(ir->height, w);
            EXPECT_EQ(read_all(ir), rotated(pixels, w, h, orientation));

            // What is written after it carries its EXIF, upright now.
            EXPECT_EQ(keep_markers_of(file), orientation);
            std::string out = path("out.jpg");
            // The writer gets the rotated size, h wide and w high.
            write_all(jpeg_writer(out.c_str(), h, w, uchar_RGB, 90, 0), rotated(pixels, w, h, orientation));
            run_result r = sh("exiftool -n -Orientation -ExifByteOrder " + out);
            // The rewritten EXIF says 1 because the pixels are now upright, and it keeps the
            // source's byte order.
            EXPECT_NE(r.out.find("Orientation                     : 1"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(std::string("Exif Byte Order                 : ") + order),
                      std::string::npos)
                << r.out;
            // SetUp runs once per test, so the kept markers are cleared here before the next loop
            // pass.
            free_saved_markers();
        }
}

TEST_F(JpegFile, OtherOrientationsEndTheRunWhenHonoured)
{
    REQUIRE_TOOL("exiftool");
    // Orientation 3 is set on a file produced by our own writer.
    write_all(jpeg_writer(path("o3.jpg").c_str(), 8, 8, uchar_RGB, 90, 0), smooth(8, 8));
    ASSERT_EQ(sh("exiftool -q -overwrite_original -n -Orientation=3 " + path("o3.jpg")).status, 0);
    image_reader *ir = jpeg_reader(path("o3.jpg").c_str());
    ASSERT_NE(ir, nullptr);
    read_all(ir); // not honoured: read as it is
    set_honor_exiforientation(1);
    // With honouring on, opening exits with status 1 and a message giving the orientation and the
    // file. EXPECT_EXIT runs the call in a death-test child.
    EXPECT_EXIT(jpeg_reader(path("o3.jpg").c_str()), ExitedWithCode(1),
                "^exif rotation 3 not implemented in .*/o3\\.jpg\n$");
}

TEST_F(JpegFile, ExifWithOffsetsPastItsEndIsIgnored)
{
    std::string file = path("plain.jpg");
    write_all(jpeg_writer(file.c_str(), 8, 4, uchar_RGB, 90, 0), smooth(8, 4));
    // IFD0 far beyond the block, then an entry count past its end.
    bytes far = to_bytes(std::string("Exif\0\0MM\0\x2a\xff\xff\xff\xf0", 14));
    bytes many =
        to_bytes(std::string("Exif\0\0II\x2a\0\x08\0\0\0\xff\xff\x12\x01\x03\0\x01\0\0\0\x06\0", 26));
    set_honor_exiforientation(1);
    // Each payload goes in as APP1 right after start-of-image. Honouring is on, so only an ignored
    // EXIF keeps the width at 8 instead of 4.
    for (const bytes &payload : {far, many}) {
        write_file(path("bad.jpg"), with_marker(read_file(file), 0xE1, payload));
        image_reader *ir = jpeg_reader(path("bad.jpg").c_str());
        ASSERT_NE(ir, nullptr);
        EXPECT_EQ(ir->width, 8) << "not rotated";
        read_all(ir);
    }
}

// ---- saved markers ----

TEST_F(JpegFile, MarkersReadFromTheHeaderReachTheOutput)
{
    REQUIRE_TOOL("exiftool");
    REQUIRE_TOOL("djpeg");
    std::string plain = path("plain.jpg");
    write_all(jpeg_writer(plain.c_str(), 16, 8, uchar_RGB, 90, 0), smooth(16, 8));
    // With nothing kept, the writer emits only its JFIF APP0.
    ASSERT_TRUE(app_markers(read_file(plain)).size() == 1) << "only the JFIF APP0";

    std::string tagged = path("tagged.jpg");
    // The profile is inserted as APP2; exiftool then adds an APP1 with orientation 6, big-endian
    // order and a Make tag.
    write_file(tagged, with_marker(read_file(plain), 0xE2, icc_marker()));
    ASSERT_EQ(
        sh("exiftool -q -overwrite_original -n -Orientation=6 -ExifByteOrder=MM -Make=Zenthra " + tagged)
            .status,
        0);
    std::string other = path("other.jpg");
    write_file(other, read_file(plain));
    ASSERT_EQ(sh("exiftool -q -overwrite_original -n -Orientation=8 -Make=Other " + other).status, 0);

    // The plain file holds only APP0, so keeping its markers keeps nothing and reports orientation
    // 1.
    EXPECT_EQ(keep_markers_of(plain), 1);
    EXPECT_EQ(saved_markers(), nullptr);
    close_image_reader(jpeg_reader(other.c_str())); // decoding keeps nothing
    EXPECT_EQ(saved_markers(), nullptr);
    EXPECT_EQ(keep_markers_of(tagged), 6);

    // The kept list must hold exactly the file's APP1 and APP2 segments, in file order, with
    // identical bytes.
    std::vector<marker> source;
    for (const marker &m : app_markers(read_file(tagged)))
        if (m.code == 0xE1 || m.code == 0xE2)
            source.push_back(m);
    ASSERT_EQ(source.size(), 2u);
    std::vector<marker> kept;
    for (const saved_marker *m = saved_markers(); m; m = m->next)
        kept.push_back({m->code, bytes(m->data, m->data + m->length)});
    EXPECT_EQ(kept, source);

    std::string out = path("out.jpg");
    // Written progressive, at a size different from the source's.
    write_all(jpeg_writer(out.c_str(), 20, 10, uchar_RGB, 90, 1), smooth(20, 10));
    std::vector<marker> written = app_markers(read_file(out));
    // JFIF first, then the EXIF, then the unchanged profile.
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0].code, 0xE0);
    EXPECT_EQ(written[2], source[1]) << "the colour profile unchanged";
    EXPECT_EQ(written[1].code, 0xE1);
    uint16_t orientation = 0;
    // Tag 274 is the EXIF Orientation, read as a SHORT. A return of 0 means it was found.
    EXPECT_EQ(get_exif_tag(written[1].data.data(), written[1].data.size(), 274, SHORT, &orientation), 0);
    EXPECT_EQ(orientation, 1);
    EXPECT_EQ(get_exif_tag(kept[0].data.data(), kept[0].data.size(), 274, SHORT, &orientation), 0);
    EXPECT_EQ(orientation, 6) << "the kept list itself is not rewritten";

    run_result r = sh("exiftool -n -Orientation -ExifByteOrder -Make " + out);
    EXPECT_NE(r.out.find("Orientation                     : 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("MM"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Zenthra"), std::string::npos) << r.out;
    // djpeg -icc extracts the profile, which must equal the marker bytes after the 14-byte header.
    ASSERT_EQ(sh("djpeg -icc " + path("icc.bin") + " " + out + " > /dev/null").status, 0);
    bytes icc = icc_marker();
    EXPECT_EQ(to_bytes(read_file(path("icc.bin"))), bytes(icc.begin() + 14, icc.end()));
}

using ThreadedJpegFile = JpegFile;

TEST_F(ThreadedJpegFile, AWriterOnAnotherThreadSeesTheMarkers)
{
    std::string plain = path("plain.jpg");
    write_all(jpeg_writer(plain.c_str(), 8, 8, uchar_RGB, 90, 0), smooth(8, 8));
    std::string tagged = path("tagged.jpg"), file = read_file(plain);
    // An XMP packet: the namespace string, a NUL, then the packet, 41 bytes in all.
    const bytes xmp = to_bytes(std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 41));
    // The photo's own data, previews of it and the rest of its XMP: none is kept.
    const std::pair<int, std::string> others[] = {
        {0xE2, std::string("MPF\0II*\0\x08\0\0\0", 12)},
        {0xE2, std::string("FPXR\0\0\x02\x01", 8) + std::string(4000, 'p')},
        {0xE1, std::string("http://ns.adobe.com/xmp/extension/\0", 35) + std::string(40, 'e')},
        {0xE1, std::string("FLIR\0\x01\x01\x02", 8) + std::string(100, 'f')},
        {0xE1, std::string("http://ns.adobe.com/xap/1.0/", 28)}, // without its NUL
    };
    // Each insertion goes first. The XMP, inserted last, therefore precedes all the others in the
    // file.
    for (const auto &[code, payload] : others)
        file = with_marker(file, code, to_bytes(payload));
    write_file(tagged, with_marker(file, 0xE1, xmp));
    // Of the six APP segments only the XMP is kept.
    keep_markers_of(tagged);
    ASSERT_NE(saved_markers(), nullptr);
    EXPECT_EQ(saved_markers()->next, nullptr);
    std::string out = path("out.jpg");
    // The writer runs on a new thread and is joined before the output is read, so the kept list
    // must be visible across threads.
    std::thread writer([&] { write_all(jpeg_writer(out.c_str(), 8, 8, uchar_RGB, 90, 0), smooth(8, 8)); });
    writer.join();
    std::vector<marker> written = app_markers(read_file(out));
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[1], (marker{0xE1, xmp})) << "XMP without a size: written unchanged";
}

// Profiles that are none, or too large for JPEG markers, are refused; one kept
// from a photo read earlier replaces the profile in the markers of a JPEG.
TEST_F(JpegFile, AnEarlierPhotosProfileReplacesTheMarkersOwn)
{
    // The filler byte is the length truncated to a byte, and the signature is at byte 36. With
    // piece true the 14-byte APP2 header stays in front.
    auto profile = [](size_t length, bool piece) { // an ICC header's signature, alone or in its APP2 piece
        bytes p(length, static_cast<unsigned char>(length));
        memcpy(&p[36], "acsp", 4);
        p.insert(p.begin(), {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1});
        return piece ? p : bytes(p.begin() + 14, p.end());
    };
    std::string jpeg = path("photo.jpg");
    write_all(jpeg_writer(jpeg.c_str(), 8, 8, uchar_RGB, 90, 0), smooth(8, 8));
    write_file(jpeg, with_marker(read_file(jpeg), 0xE2, profile(301, true)));
    testing::internal::CaptureStderr();
    // A length of 127 is refused as no profile, with a warning naming the file.
    EXPECT_EQ(new_icc_profile("short.tif", profile(200, false).data(), 127), nullptr);
    EXPECT_EQ(new_icc_profile("big.tif", profile(ICC_PROFILE_MAX + 1, false).data(), ICC_PROFILE_MAX + 1),
              nullptr);
    // A 200-byte profile is accepted.
    icc_profile *tiff = new_icc_profile("photo.tif", profile(200, false).data(), 200);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: the colour profile of short.tif is no ICC profile; it is not used.\n"
              "Warning: the colour profile of big.tif is larger than 16,707,345 bytes; it is not used.\n");
    // Keeps the photo's markers, including its 301-byte profile, then replaces that profile with
    // the TIFF's.
    keep_markers_of(jpeg);
    keep_icc_profile(tiff);
    free_icc_profile(tiff);
    // Overwrites photo.jpg itself with fresh pixels.
    write_all(jpeg_writer(jpeg.c_str(), 8, 8, uchar_RGB, 90, 0), smooth(8, 8));
    std::vector<marker> written = app_markers(read_file(jpeg));
    ASSERT_EQ(written.size(), 2u) << "JFIF, then the profile alone";
    // A single APP2, carrying the 200-byte profile as chunk 1 of 1.
    EXPECT_EQ(written[1], (marker{0xE2, profile(200, true)}));
}

// ---- damaged files and failures ----

TEST_F(JpegFile, DamagedFilesAreRefusedWithTheirNameAtOpen)
{
    std::string good = path("good.jpg");
    // A progressive file.
    write_all(jpeg_writer(good.c_str(), 64, 64, uchar_RGB, 90, 1), pattern(64, 64, uchar_RGB));
    std::string file = read_file(good);
    write_file(path("empty.jpg"), "");
    write_file(path("text.jpg"), "This is a text file that only pretends to be a JPEG image.\n");
    write_file(path("header-cut.jpg"), file.substr(0, 200));
    // A progressive file is decoded whole at open, so its missing scans show there.
    write_file(path("progressive-cut.jpg"), file.substr(0, file.size() * 2 / 3));
    // Whole, but its frame header claims 65500 x 65500: far more blocks than
    // the file has bits, refused before anything is decoded.
    write_all(jpeg_writer(good.c_str(), 64, 64, uchar_RGB, 90, 0), pattern(64, 64, uchar_RGB));
    file = read_file(good);
    // Walks the segments the way app_markers does, looking for the baseline frame header (0xC0).
    for (size_t i = 2; i + 9 < file.size(); i += 2 + (uint8_t(file[i + 2]) << 8 | uint8_t(file[i + 3])))
        if (file[i + 1] == '\xC0') {
            // After the code come two length bytes and a precision byte, so i+5 starts the height
            // and the width that follows it.
            file.replace(i + 5, 4, "\xFF\xDC\xFF\xDC");
            break;
        }
    write_file(path("claims-huge.jpg"), file);
    // A missing file gives null.
    EXPECT_EQ(jpeg_reader(path("missing.jpg").c_str()), nullptr);
    for (const char *name :
         {"empty.jpg", "text.jpg", "header-cut.jpg", "progressive-cut.jpg", "claims-huge.jpg"})
        expect_refused(jpeg_reader, path(name));
}

TEST_F(JpegFile, SizeBeyondTheMemoryIsRefusedBeforeDecoding)
{
    // Found by fuzzing: a header of 2.4 GB of pixels with orientation 6 made
    // the rotation reserve all of it before a row was decoded.
    write_all(jpeg_writer(path("a.jpg").c_str(), 100, 100, uchar_RGB, 90, 0), smooth(100, 100));
    // The guard restores the memory setting when the test ends.
    setting_guard memory(set_available_memory, SIZE_MAX);
    // The image needs 100*100*3 = 30000 bytes. One byte less is refused and exactly that much is
    // accepted, so the whole RGB image counts against the limit.
    set_available_memory(29999);
    expect_refused(jpeg_reader, path("a.jpg"));
    set_available_memory(30000);
    image_reader *ir = jpeg_reader(path("a.jpg").c_str());
    ASSERT_NE(ir, nullptr);
    close_image_reader(ir);
}

TEST_F(JpegFile, TruncatedBaselineDataIsFatalWhereItIsMet)
{
    std::string good = path("good.jpg");
    write_all(jpeg_writer(good.c_str(), 64, 64, uchar_RGB, 90, 0), pattern(64, 64, uchar_RGB));
    std::string file = read_file(good);
    // Half a baseline file keeps its headers intact, so opening succeeds and the error is met
    // while reading rows.
    write_file(path("cut.jpg"), file.substr(0, file.size() / 2));
    image_reader *ir = jpeg_reader(path("cut.jpg").c_str());
    ASSERT_NE(ir, nullptr);
    // The fatal message is the library's text prefixed with the file name.
    EXPECT_EXIT(read_all(ir), ExitedWithCode(1), "JPEG file .*cut\\.jpg: Premature end of JPEG file");
    close_image_reader(ir);
}

TEST_F(JpegFile, WriterFailuresAreFatalAndNameTheFile)
{
    // The writer accepts only uchar_RGB. The failure cases are RGBA input, a missing folder, a
    // device that fails the first flush, and a width above libjpeg's maximum dimension.
    EXPECT_EXIT(jpeg_writer(path("a.jpg").c_str(), 4, 4, uchar_RGBA, 90, 0), ExitedWithCode(1),
                "^JPEG images must be uchar_RGB\\.\n$");
    EXPECT_EXIT(jpeg_writer(path("no/folder/a.jpg").c_str(), 4, 4, uchar_RGB, 90, 0), ExitedWithCode(1),
                "Could not create file .*no/folder/a\\.jpg");
    EXPECT_EXIT(write_all(jpeg_writer("/dev/full", 64, 64, uchar_RGB, 90, 0), pattern(64, 64, uchar_RGB)),
                ExitedWithCode(1), "JPEG file /dev/full: ");
    EXPECT_EXIT(jpeg_writer(path("wide.jpg").c_str(), 70000, 4, uchar_RGB, 90, 0), ExitedWithCode(1),
                "JPEG file .*wide\\.jpg: Maximum supported image dimension");
}
