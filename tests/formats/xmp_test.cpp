#include "stitcher/formats/xmp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

const std::string sig("http://ns.adobe.com/xap/1.0/\0", 29);
const std::string ns =
    " xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" xmlns:exif='http://ns.adobe.com/exif/1.0/'";

// The text of the packet made true to another image.
std::string edited(const std::string &text)
{
    std::vector<unsigned char> b(sig.begin(), sig.end());
    b.insert(b.end(), text.begin(), text.end());
    uint64_t n = xmp_for_image(b.data(), b.size());
    EXPECT_LE(n, b.size());
    EXPECT_TRUE(std::equal(sig.begin(), sig.end(), b.begin()));
    return std::string(b.begin() + 29, b.begin() + static_cast<ptrdiff_t>(n));
}

} // namespace

TEST(Xmp, SizesAndOrientationGoInEveryFormTheRestStays)
{
    const std::string d = "<rdf:Description" + ns;
    const std::pair<std::string, std::string> cases[] = {
        // attributes, in both quotes and with blanks around '='
        {d + " tiff:ImageWidth=\"600\" dc:x='1' tiff:ImageLength = '1000'\n  tiff:Orientation=\"6\"/>",
         d + " dc:x='1'/>"},
        {d + " exif:PixelXDimension='600' exif:PixelYDimension=\"1000\" xmp:Rating='3'>",
         d + " xmp:Rating='3'>"},
        // elements, with the blanks before them; empty ones too
        {d + ">\n  <dc:title><rdf:Alt><rdf:li xml:lang='x-default'>Pier</rdf:li></rdf:Alt></dc:title>\n"
             "  <tiff:Orientation>6</tiff:Orientation>\n  <tiff:ImageWidth\n>600</tiff:ImageWidth >\n"
             "  <exif:PixelXDimension/>\n  <xmp:Rating>3</xmp:Rating>\n</rdf:Description>",
         d + ">\n  <dc:title><rdf:Alt><rdf:li xml:lang='x-default'>Pier</rdf:li></rdf:Alt></dc:title>\n"
             "  <xmp:Rating>3</xmp:Rating>\n</rdf:Description>"},
        // the prefixes that the packet binds, not the usual ones
        {"<r xmlns:t='http://ns.adobe.com/tiff/1.0/' xmlns:tiff='urn:other' t:Orientation='8' "
         "tiff:Orientation='8'><t:ImageLength>9</t:ImageLength></r>",
         "<r xmlns:t='http://ns.adobe.com/tiff/1.0/' xmlns:tiff='urn:other' tiff:Orientation='8'></r>"},
        // the link to extended packets, which stay behind
        {"<r xmlns:xmpNote=\"http://ns.adobe.com/xmp/note/\" xmpNote:HasExtendedXMP=\"A1B2\" a='b'/>",
         "<r xmlns:xmpNote=\"http://ns.adobe.com/xmp/note/\" a='b'/>"},
        // names in values, comments, instructions and CDATA are no properties
        {"<?xpacket begin='' id='tiff:Orientation>'?><!-- <tiff:Orientation>6</tiff:Orientation> -->" + d +
             " dc:d='tiff:Orientation=\"6\" >'><![CDATA[<tiff:ImageWidth>]]></rdf:Description>",
         "<?xpacket begin='' id='tiff:Orientation>'?><!-- <tiff:Orientation>6</tiff:Orientation> -->" + d +
             " dc:d='tiff:Orientation=\"6\" >'><![CDATA[<tiff:ImageWidth>]]></rdf:Description>"},
        // no namespace bound: nothing to remove
        {"<r tiff:Orientation='6'><tiff:ImageWidth>1</tiff:ImageWidth></r>",
         "<r tiff:Orientation='6'><tiff:ImageWidth>1</tiff:ImageWidth></r>"},
        // cut short: what cannot be read stays
        {d + " tiff:Orientation=\"6", d + " tiff:Orientation=\"6"},
        {d + "><tiff:Orientation>6</tiff:Orient", d + "><tiff:Orientation>6</tiff:Orient"},
        {d + " tiff:Orientation='1' <!-- x", d + " tiff:Orientation='1' <!-- x"},
        {d + " a b=c tiff:Orientation='1'>", d + " a b=c tiff:Orientation='1'>"},
        {d + " a tiff:Orientation='1'>", d + " a>"},
    };
    for (const auto &[in, want] : cases)
        EXPECT_EQ(edited(in), want) << in;
}
