// The reader-description file and the mask image of the real program.
#include "testutil.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// True when s finishes with tail. The size test comes first because otherwise s.size() -
// tail.size() would wrap around as a size_t. An empty tail always matches.
bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
} // namespace

TEST(EndToEnd, ReaderDescriptionGivenWithROptionMustExist)
{
    std::string dir = scratch_dir();
    std::string missing = dir + "/readers.txt";
    // The script is absent too, so getting only the reader-file message shows that -r is checked
    // before the script is opened.
    run_result r = run_zenthra({"-q", "-r", missing, "-o", "x.tif", dir + "/s.txt"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Could not find external reader specs: " + missing + "\n", r.err);

    // Found in the current folder, the run goes on to the script.
    write_file(dir + "/readers.txt", ".cr2 rawconv -c\n");
    // The relative name is looked up in dir, the run's working folder. The script error that
    // follows shows the description was accepted.
    r = run_zenthra({"-q", "-r", "readers.txt", "-o", "x.tif", "s.txt"}, "", dir);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Could not read scriptfile s.txt: No such file or directory.\n", r.err);
}

TEST(EndToEnd, MissingDefaultReaderDescriptionIsNoError)
{
    std::string dir = scratch_dir();
    // Neither leaving out -r nor naming an absent file called KeloImageReader.txt stops the run;
    // both runs get only as far as the script.
    for (auto args :
         {std::vector<std::string>{"-q", "-o", "x.tif", "s.txt"},
          std::vector<std::string>{"-q", "-r", dir + "/KeloImageReader.txt", "-o", "x.tif", "s.txt"}}) {
        run_result r = run_zenthra(args, "", dir);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("Could not read scriptfile s.txt: No such file or directory.\n", r.err);
    }
}

TEST(EndToEnd, MaskImage)
{
    std::string dir = scratch_dir();
    run_result r = run_zenthra({"-q", "-e", dir + "/none.ppm", "-o", "x.tif", "s.txt"}, "", dir);
    EXPECT_EQ(1, r.status);
    // Only the end of standard error is compared. The message carries the mask path as it was
    // given.
    EXPECT_TRUE(
        ends_with(r.err, "Error loading maskimage " + dir + "/none.ppm: No such file or directory.\n"))
        << r.err;

    // A maxval of 65535 means two bytes per sample, so the six zero bytes are one pixel of three
    // samples.
    write_file(dir + "/deep.ppm", "P6\n1 1\n65535\n" + std::string(6, '\0'));
    r = run_zenthra({"-q", "-e", "deep.ppm", "-o", "x.tif", "s.txt"}, "", dir);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Mask image deep.ppm must have 8-bit samples.\n", r.err);

    // A 2x1 mask with maxval 255 has six sample bytes, two pixels of three. It loads, so the run
    // stops at the script.
    write_file(dir + "/mask.ppm", "P6\n2 1\n255\naB\x9c" + std::string(3, '\0'));
    r = run_zenthra({"-q", "-e", "mask.ppm", "-o", "x.tif", "s.txt"}, "", dir);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Could not read scriptfile s.txt: No such file or directory.\n", r.err);

    // The converters are not known yet when the mask is loaded.
    write_file(dir + "/readers.txt", "* cat\n");
    // mask.png is never written, so the refusal rests on its suffix alone, despite the catch-all
    // entry.
    r = run_zenthra({"-q", "-r", "readers.txt", "-e", "mask.png", "-o", "x.tif", "s.txt"}, "", dir);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(
        "Error loading maskimage mask.png: a mask must be in a file that a built-in reader takes (.jpg, "
        ".jpeg, .ppm, .tif, .tiff).\n",
        r.err);
}
