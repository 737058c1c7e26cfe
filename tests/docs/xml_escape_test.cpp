#include <gtest/gtest.h>

#include "docs/xml_escape.hpp"

namespace kavra::docs {
namespace {

TEST(XmlEscape, EntitiesForMarkupAndNoControlCharacters)
{
    EXPECT_EQ(xml_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f");
    // CR, VT, NUL, DEL, U+0085 and U+009F vanish; tab, LF and U+00A0 stay.
    const char raw[] = "x\r\ny\vz\0w\x7F" "a\xC2\x85" "b\xC2\x9F" "c\td\xC2\xA0" "e";
    EXPECT_EQ(xml_escape(std::string_view(raw, sizeof raw - 1)),
              "x\nyzwabc\td\xC2\xA0" "e");
    EXPECT_EQ(xml_escape("&amp;"), "&amp;amp;");
    EXPECT_EQ(xml_escape("Привет"), "Привет");
}

}  // namespace
}  // namespace kavra::docs
