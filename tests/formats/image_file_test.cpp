// Opening and creating image files by the suffixes of their names.
#include "stitcher/formats/external_reader.h"
#include "stitcher/formats/image_file.h"
#include "stitcher/formats/tiff.h"
#include "stitcher/pipeline/loadimage.h"
#include "stitcher/pipeline/memory.h"
#include "tests/formats/format_testing.h"

#include <cstdlib>
#include <filesystem>

using ::testing::ExitedWithCode;

namespace
{
class FileOpen : public FormatTest
{
  protected:
    // External readers registered by a test are dropped before the base teardown, so a converter
    // list does not carry over into the next test.
    void TearDown() override
    {
        free_ext_readers();
        FormatTest::TearDown();
    }
    // Writes the pattern through create_image_writer; returns the pixels.
    bytes make(const std::string &name, int width, int height, uint32_t fmt)
    {
        // Only 8-bit RGB, the one format written as JPEG here, gets smooth(); every other format
        // gets pattern().
        bytes pixels = fmt == uchar_RGB ? smooth(width, height) : pattern(width, height, fmt);
        // The writer is chosen from the name's suffix, which the tests below check by the file's
        // first bytes.
        image_writer *iw = create_image_writer(path(name).c_str(), width, height, fmt);
        EXPECT_NE(iw, nullptr);
        write_all(iw, pixels);
        return pixels;
    }
    // The first n bytes of the file, or fewer if the file is shorter.
    std::string head(const std::string &name, size_t n) { return read_file(path(name)).substr(0, n); }
};

// The largest per-byte absolute difference over the shorter length. Bytes past that length are
// ignored, and two empty buffers give 0.
int largest_difference(const bytes &a, const bytes &b)
{
    int most = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        most = std::max(most, std::abs(int(a[i]) - int(b[i])));
    return most;
}
} // namespace

TEST_F(FileOpen, WriterIsChosenBySuffix)
{
    // 16-bit RGBA written to .PPM gives P7, not P6. .JPG in capitals gives JPEG. "II*\0" opens a
    // little-endian TIFF, which is also what .jpeg and a name without a suffix produce.
    make("a.PPM", 5, 3, ushort_RGBA);
    EXPECT_EQ(head("a.PPM", 3), "P7\n");
    make("b.JPG", 16, 8, uchar_RGB);
    EXPECT_EQ(head("b.JPG", 3), "\xFF\xD8\xFF");
    make("c.tif", 5, 3, uchar_RGBA);
    EXPECT_EQ(head("c.tif", 4), std::string("II*\0", 4));
    make("d.jpeg", 5, 3, uchar_RGB); // only .jpg is JPEG when writing
    EXPECT_EQ(head("d.jpeg", 4), std::string("II*\0", 4));
    make("e", 5, 3, uchar_RGB);
    EXPECT_EQ(head("e", 4), std::string("II*\0", 4));
}

TEST_F(FileOpen, ReaderIsChosenByTheLastSuffix)
{
    bytes ppm = make("a.ppm", 5, 3, ushort_RGB);
    bytes tif = make("b.tif", 7, 2, uchar_RGBA);
    bytes jpg = make("c.jpg", 32, 16, uchar_RGB);
    // The copies test capitals, a double suffix, and .TIFF and .JPEG, which reading accepts.
    std::filesystem::copy_file(path("a.ppm"), path("A.PPM"));
    std::filesystem::copy_file(path("a.ppm"), path("x.jpg.ppm"));
    std::filesystem::copy_file(path("b.tif"), path("B.Tif"));
    std::filesystem::copy_file(path("b.tif"), path("B.TIFF"));
    std::filesystem::copy_file(path("c.jpg"), path("C.JPEG"));

    // x.jpg.ppm is read as PPM, so only the last suffix counts, whatever its case.
    for (const char *name : {"a.ppm", "A.PPM", "x.jpg.ppm"}) {
        image_reader *ir = file_image_reader(path(name).c_str());
        ASSERT_NE(ir, nullptr) << name;
        EXPECT_EQ(ir->pixformat, ushort_RGB) << name;
        EXPECT_EQ(read_all(ir), ppm) << name;
    }
    for (const char *name : {"b.tif", "B.Tif", "B.TIFF"}) {
        image_reader *ir = file_image_reader(path(name).c_str());
        ASSERT_NE(ir, nullptr) << name;
        EXPECT_EQ(ir->pixformat, uchar_RGBA) << name;
        EXPECT_EQ(read_all(ir), tif) << name;
    }
    for (const char *name : {"c.jpg", "C.JPEG"}) {
        image_reader *ir = file_image_reader(path(name).c_str());
        ASSERT_NE(ir, nullptr) << name;
        EXPECT_EQ(ir->pixformat, uchar_RGB) << name;
        // JPEG is lossy, so each sample may differ by up to 12.
        EXPECT_LE(largest_difference(read_all(ir), jpg), 12) << name;
    }
}

TEST_F(FileOpen, ImageSize)
{
    make("a.ppm", 9, 4, uchar_RGBA);
    image_size size = {0, 0, 0};
    // On success get_image_size returns 0 and fills width, height and pixel format.
    EXPECT_EQ(get_image_size(path("a.ppm").c_str(), &size), 0);
    EXPECT_EQ(size.width, 9);
    EXPECT_EQ(size.height, 4);
    EXPECT_EQ(size.pixformat, uchar_RGBA);

    // The messages about absent files are captured and discarded. Each absent file gives -1 or a
    // null reader.
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_image_size(path("missing.tif").c_str(), &size), -1);
    EXPECT_EQ(get_image_size(path("missing.jpg").c_str(), &size), -1);
    EXPECT_EQ(file_image_reader(path("missing.ppm").c_str()), nullptr);
    testing::internal::GetCapturedStderr();
}

// The refusal says which files are read and where a converter can be named.
TEST_F(FileOpen, OtherSuffixWithoutConverterIsFatal)
{
    std::string name = path("x.cr2");
    // EXPECT_EXIT runs the call in a child that must exit with status 1. The anchored pattern
    // covers the whole message, which names the default KeloImageReader.txt because nothing is
    // registered.
    EXPECT_EXIT(file_image_reader(name.c_str()), ExitedWithCode(1),
                "^Image " + name +
                    " cannot be read: no built-in reader takes it \\(\\.jpg, \\.jpeg, \\.ppm, \\.tif, "
                    "\\.tiff\\); a line in KeloImageReader\\.txt can name a program that does\\.\n$");
}

TEST_F(FileOpen, OtherSuffixGoesThroughTheConverters)
{
    REQUIRE_TOOL("convert");
    bytes pixels = pattern(7, 5, uchar_RGB);
    magick_from_raw(pixels, 7, 5, "rgb", 8, "", path("p.png"));
    // The .png entry runs convert through sh, with the image path as $0, writing 8-bit PPM to
    // standard output. Both the size and the pixels must come through it.
    write_file(path("readers.txt"), ".png sh -c 'exec convert \"$0\" -depth 8 ppm:-'\n");
    ASSERT_EQ(register_external_readers(path("readers.txt").c_str(), nullptr), 0);

    image_size size = {0, 0, 0};
    EXPECT_EQ(get_image_size(path("p.png").c_str(), &size), 0);
    EXPECT_EQ(size.width, 7);
    EXPECT_EQ(size.height, 5);
    EXPECT_EQ(size.pixformat, uchar_RGB);
    image_reader *ir = file_image_reader(path("p.png").c_str());
    ASSERT_NE(ir, nullptr);
    EXPECT_EQ(read_all(ir), pixels);
    // A suffix that no entry names stays unreadable.
    std::string gif = path("q.gif");
    // Once a description is registered, the refusal names its path in place of the default file.
    EXPECT_EXIT(file_image_reader(gif.c_str()), ExitedWithCode(1),
                "Image " + gif + " cannot be read: no built-in reader takes it .*; a line in " +
                    path("readers.txt") + " can name a program that does\\.\n$");
}

TEST_F(FileOpen, ReaderIntoACallersRecordAndItsDump)
{
    make("a.ppm", 9, 5, uchar_RGBA);
    image_reader *ir = file_image_reader(path("a.ppm").c_str());
    // li starts zeroed. kind 3 survives get_image_buffer, which fills in width, format, size and
    // buffer.
    loaded_image li{};
    li.kind = 3;
    get_image_buffer(ir, &li);
    EXPECT_EQ(li.kind, 3);
    EXPECT_EQ(li.width, 9);
    EXPECT_EQ(li.pixformat, uchar_RGBA);
    // 9*5*4 = 180 pixel bytes plus 12 more, 192 in all.
    EXPECT_EQ(li.size, 9u * 5 * 4 + 12);
    void *buffer = li.buffer;
    // Not closed: a second load of another reader of the same size reuses the buffer.
    image_reader *again = file_image_reader(path("a.ppm").c_str());
    get_image_buffer(again, &li);
    EXPECT_EQ(li.buffer, buffer);
    close_image_reader(again);
    close_image_reader(ir);
    // The debugging dump writes a TIFF of the same pixels.
    dump_buffer(&li, path("dump.tif").c_str());
    bytes back = read_all(tiff_reader(path("dump.tif").c_str()));
    // Only the first 180 bytes, the pixels, are compared with the dump read back.
    EXPECT_EQ(back,
              bytes(static_cast<unsigned char *>(li.buffer), static_cast<unsigned char *>(li.buffer) + 180));
    aligned_free(li.buffer);
}
