#include "stitcher/formats/icc_profile.h"

#include "testutil.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

icc_profile *make(const std::string &bytes) { return new_icc_profile("p.icc", bytes.data(), bytes.size()); }

std::string description(const std::string &bytes, size_t room = 128)
{
    icc_profile *p = make(bytes);
    std::string out(room, '#');
    icc_profile_description(p, out.data(), room);
    free_icc_profile(p);
    return out.c_str();
}

std::string with(std::string b, size_t at, const std::string &part)
{
    return b.replace(at, part.size(), part);
}

// A v4 profile whose description is these UTF-16 code units.
std::string v4_with(const std::vector<uint16_t> &units)
{
    std::string p = icc_profile_with(std::string(units.size(), 'x'), true);
    for (size_t i = 0; i < units.size(); i++) // the text starts 28 bytes into the tag at 144
        p = with(p, 172 + 2 * i, {char(units[i] >> 8), char(units[i] & 255)});
    return p;
}

} // namespace

// Nothing a terminal acts on, nor what turns the text around it, reaches a
// message; printable neighbours of each range stay.
TEST(IccProfile, ControlsOfEveryKindBecomeQuestionMarks)
{
    const std::pair<std::vector<uint16_t>, std::string> cases[] = {
        {{0x41, 0x09, 0x1B, 0x7E, 0x7F}, "A??~?"},
        {{0x80, 0x9B, 0x9F, 0xA0}, "???\xc2\xa0"},
        {{0x61B, 0x61C, 0x61D}, "\xd8\x9b?\xd8\x9d"},
        {{0x200D, 0x200E, 0x200F, 0x2010}, "\xe2\x80\x8d??\xe2\x80\x90"},
        {{0x2029, 0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x202F}, "\xe2\x80\xa9?????\xe2\x80\xaf"},
        {{0x2065, 0x2066, 0x2067, 0x2068, 0x2069, 0x206A}, "\xe2\x81\xa5????\xe2\x81\xaa"},
        {{0xD83D, 0xDE00, 0xD800, 0x41, 0xDC00}, "\xf0\x9f\x98\x80?A?"},
    };
    for (const auto &[units, want] : cases)
        EXPECT_EQ(description(v4_with(units)), want) << std::hex << units[0];
}

// The plain descriptions of both versions are named by the end-to-end tests.
TEST(IccProfile, DescriptionsAreKeptPrintableAndCutBetweenCharacters)
{
    EXPECT_EQ(description(icc_profile_with("bell\a and tab\t")), "bell? and tab?");
    EXPECT_EQ(description(icc_profile_with("Wide Gamut"), 5), "Wide");
    const std::string srgb = icc_profile_with("sRGB");
    EXPECT_EQ(description(with(srgb, 132, "wtpt")), "") << "no description tag";
    EXPECT_EQ(description(with(srgb, 136, "\x7f")), "") << "one that points past the profile";
    // UTF-16 beyond ASCII becomes UTF-8, cut only between characters.
    std::string v4 = icc_profile_with("ab", true);
    v4 = with(v4, v4.size() - 4, std::string("\x00\xe9\x20\xac", 4)); // "é€"
    EXPECT_EQ(description(v4), "\xc3\xa9\xe2\x82\xac");
    EXPECT_EQ(description(v4, 5), "\xc3\xa9");
}

TEST(IccProfile, TheSameColoursWhoeverMadeTheFileAndWhen)
{
    const std::string adobe = icc_profile_with("Adobe RGB (1998)"),
                      remade = with(with(with(adobe, 4, "lcms"), 24, std::string(12, '\x07')), 84,
                                    std::string(16, '\x09')); // CMM, date, ID
    icc_profile *a = make(adobe), *b = make(remade), *other_space = make(with(remade, 16, "G")),
                *other_name = make(icc_profile_with("Adobe RGB (1999)"));
    EXPECT_TRUE(same_icc_profile(a, b));
    EXPECT_FALSE(same_icc_profile(a, other_space));
    EXPECT_FALSE(same_icc_profile(a, other_name));
    EXPECT_FALSE(same_icc_profile(a, nullptr));
    EXPECT_TRUE(same_icc_profile(nullptr, nullptr));
    for (icc_profile *p : {a, b, other_space, other_name})
        free_icc_profile(p);
}
