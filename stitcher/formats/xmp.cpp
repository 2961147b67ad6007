#include "stitcher/formats/xmp.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// With its NUL: the packet's text starts after it.
static const char signature[] = "http://ns.adobe.com/xap/1.0/";

// Properties that describe the photo's pixels rather than what it shows, by
// namespace; and the link to the extended packets, which are never written.
static const struct {
    const char *uri;
    const char *names[3];
} dropped[] = {
    {"http://ns.adobe.com/tiff/1.0/", {"ImageWidth", "ImageLength", "Orientation"}},
    {"http://ns.adobe.com/exif/1.0/", {"PixelXDimension", "PixelYDimension", nullptr}},
    {"http://ns.adobe.com/xmp/note/", {"HasExtendedXMP", nullptr, nullptr}},
};

bool is_xmp_packet(const unsigned char *data, uint64_t length)
{
    return length >= sizeof signature && memcmp(data, signature, sizeof signature) == 0;
}

static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Ends a name: a blank, '=', '/', '>' or the end of the text.
static size_t name_end(std::string_view t, size_t i)
{
    while (i < t.size() && !is_space(t[i]) && t[i] != '=' && t[i] != '/' && t[i] != '>')
        i++;
    return i;
}

static size_t skip_space(std::string_view t, size_t i)
{
    while (i < t.size() && is_space(t[i]))
        i++;
    return i;
}

// Past the quoted value at i (after "name ="), or npos when it has none.
static size_t value_end(std::string_view t, size_t i)
{
    if (i >= t.size() || (t[i] != '"' && t[i] != '\''))
        return std::string_view::npos;
    size_t close = t.find(t[i], i + 1);
    return close == std::string_view::npos ? close : close + 1;
}

// The qualified names to remove, by the prefixes that the packet binds to
// the namespaces (xmlns:P="uri", declared anywhere in it).
static std::vector<std::string> dropped_names(std::string_view t)
{
    std::vector<std::string> names;
    for (size_t i = t.find("xmlns:"); i != std::string_view::npos; i = t.find("xmlns:", i + 1)) {
        const size_t prefix = i + 6, end = name_end(t, prefix), eq = skip_space(t, end);
        if (end == prefix || eq >= t.size() || t[eq] != '=')
            continue;
        const size_t value = skip_space(t, eq + 1), past = value_end(t, value);
        if (past == std::string_view::npos)
            continue;
        const std::string_view uri = t.substr(value + 1, past - value - 2);
        for (const auto &ns : dropped)
            if (uri == ns.uri)
                for (const char *name : ns.names)
                    if (name)
                        names.push_back(std::string(t.substr(prefix, end - prefix)) + ":" + name);
    }
    return names;
}

static bool listed(const std::vector<std::string> &names, std::string_view name)
{
    for (const std::string &n : names)
        if (name == n)
            return true;
    return false;
}

// Past the '>' of the tag that starts at i, quoted values skipped; npos when
// the text ends first.
static size_t tag_end(std::string_view t, size_t i)
{
    while (i < t.size() && t[i] != '>') {
        if (t[i] == '"' || t[i] == '\'') {
            i = value_end(t, i);
            if (i == std::string_view::npos)
                return i;
        } else {
            i++;
        }
    }
    return i < t.size() ? i + 1 : std::string_view::npos;
}

// Past the end tag of the element `name` whose start tag ends at i.
static size_t element_end(std::string_view t, size_t i, std::string_view name)
{
    const std::string close = "</" + std::string(name);
    for (i = t.find(close, i); i != std::string_view::npos; i = t.find(close, i + 1)) {
        const size_t after = skip_space(t, i + close.size());
        if (after < t.size() && t[after] == '>')
            return after + 1;
    }
    return std::string_view::npos;
}

// The start tag from '<' at i to end, without the dropped attributes.
static void copy_start_tag(std::string_view t, size_t i, size_t end, const std::vector<std::string> &names,
                           std::string *out)
{
    size_t at = name_end(t, i + 1);
    out->append(t.substr(i, at - i));
    while (at < end) {
        const size_t name = skip_space(t, at), past_name = name_end(t, name);
        const size_t eq = skip_space(t, past_name);
        size_t past = past_name;
        if (past_name > name && eq < end && t[eq] == '=')
            past = value_end(t, skip_space(t, eq + 1));
        if (past == std::string_view::npos || past > end || past == name) {
            out->append(t.substr(at, end - at)); // "/>", ">" or what cannot be read
            return;
        }
        if (!listed(names, t.substr(name, past_name - name)))
            out->append(t.substr(at, past - at));
        at = past;
    }
}

uint64_t xmp_for_image(unsigned char *buf, uint64_t length)
{
    if (!is_xmp_packet(buf, length))
        return length;
    const std::string_view t(reinterpret_cast<const char *>(buf) + sizeof signature,
                             length - sizeof signature);
    const std::vector<std::string> names = dropped_names(t);
    if (names.empty())
        return length;
    std::string out;
    out.reserve(t.size());
    size_t i = 0;
    while (i < t.size()) {
        const size_t open = t.find('<', i);
        out.append(t.substr(i, open - i));
        if (open == std::string_view::npos)
            break;
        // Comments, processing instructions and CDATA end with their own
        // marks; a '>' inside them ends nothing.
        static const char *const marks[][2] = {{"<!--", "-->"}, {"<?", "?>"}, {"<![CDATA[", "]]>"}};
        size_t end = std::string_view::npos;
        bool special = false;
        for (const auto &[begin, finish] : marks)
            if (t.substr(open).starts_with(begin)) {
                special = true;
                end = t.find(finish, open + strlen(begin));
                end = end == std::string_view::npos ? end : end + strlen(finish);
                break;
            }
        if (!special)
            end = tag_end(t, open);
        if (end == std::string_view::npos) {
            out.append(t.substr(open));
            break;
        }
        const std::string_view name = t.substr(open + 1, name_end(t, open + 1) - open - 1);
        if (special || t[open + 1] == '/' || t[open + 1] == '!') {
            out.append(t.substr(open, end - open));
        } else if (listed(names, name)) {
            // The property as an element, with the blanks that led to it.
            const size_t past = t[end - 2] == '/' ? end : element_end(t, end, name);
            if (past == std::string_view::npos) {
                out.append(t.substr(open));
                break;
            }
            while (!out.empty() && is_space(out.back()))
                out.pop_back();
            end = past;
        } else {
            copy_start_tag(t, open, end, names, &out);
        }
        i = end;
    }
    memcpy(buf + sizeof signature, out.data(), out.size());
    return sizeof signature + out.size();
}
