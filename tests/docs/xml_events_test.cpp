/*
 * Checks walk_xml, which hands XML to a callback as a series of events with byte spans and then
 * reports how the walk ended. events_of records the events as strings so the tests can compare
 * them afterwards. The walk can end as complete, malformed, stopped by the callback, at a doctype,
 * or too deeply nested, and there is a test for each. For the last two, collect_xml_text is run on
 * the same input and must return nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "docs/office_text.hpp"
#include "docs/xml_events.hpp"

namespace kavra::docs {
namespace {

struct Seen {
    XmlEventKind kind;
    std::string name;
    std::string text;
    std::string raw;  // the input bytes of the event's span
};

// Copies what it needs from each event while the callback runs, so the result does not depend on
// the event objects afterwards. The outcome of the walk is handed over only if the caller passes a
// place for it.
std::vector<Seen> events_of(const std::string& xml, XmlWalk* walk_out = nullptr)
{
    std::vector<Seen> seen;
    XmlWalk walk = walk_xml(xml, [&](const XmlEvent& event) {
        // The end offset is one past the event's last byte, so end - begin is its length.
        seen.push_back({event.kind, std::string(event.name), std::string(event.text),
                        xml.substr(event.begin, event.end - event.begin)});
        // Returning true keeps the walk going.
        return true;
    });
    if (walk_out)
        *walk_out = walk;
    return seen;
}

TEST(XmlEvents, EventsCarryTheirByteSpans)
{
    const std::string xml = "<?xml version=\"1.0\"?><a x=\"1 &amp; 2\"><b/><c>t&amp;&#1071;</c><!--n--><?pi d?><![CDATA[<z>]]></a>";
    XmlWalk walk;
    const auto seen = events_of(xml, &walk);
    EXPECT_EQ(walk.end, XmlWalkEnd::complete);
    // The XML declaration gives no event. An empty element is one event, not a start and an end,
    // and references are split from the text beside them. The CDATA span covers the content
    // without its markers.
    const std::vector<std::pair<XmlEventKind, std::string>> expected = {
        {XmlEventKind::start, "<a x=\"1 &amp; 2\">"},
        {XmlEventKind::empty, "<b/>"},
        {XmlEventKind::start, "<c>"},
        {XmlEventKind::text, "t"},
        {XmlEventKind::reference, "&amp;"},
        {XmlEventKind::reference, "&#1071;"},
        {XmlEventKind::end, "</c>"},
        {XmlEventKind::comment, "<!--n-->"},
        {XmlEventKind::instruction, "<?pi d?>"},
        {XmlEventKind::cdata, "<z>"},
        {XmlEventKind::end, "</a>"},
    };
    // The lines below index into both lists, so a wrong count has to end the test here.
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].kind, expected[i].first);
        EXPECT_EQ(seen[i].raw, expected[i].second);
    }
    EXPECT_EQ(seen[4].name, "amp");
    // A reference carries its name as written and its decoded text: 1071 is U+042F, the letter Я.
    EXPECT_EQ(seen[4].text, "&");
    EXPECT_EQ(seen[5].name, "#1071");
    EXPECT_EQ(seen[5].text, "Я");
}

TEST(XmlEvents, AttributesByExactQualifiedName)
{
    std::optional<std::string> plain, prefixed, missing;
    // The input is a single empty element, so the callback runs once and nothing overwrites these
    // values. "r" must match neither "r:id" nor "R", and the entity in its value is decoded.
    walk_xml("<c r:id=\"rId1\" r=\"A&lt;1\" R=\"x\"/>", [&](const XmlEvent& event) {
        plain = xml_attr_value(event, "r");
        prefixed = xml_attr_value(event, "r:id");
        missing = xml_attr_value(event, "id");
        return true;
    });
    EXPECT_EQ(plain, "A<1");
    EXPECT_EQ(prefixed, "rId1");
    EXPECT_EQ(missing, std::nullopt);
}

TEST(XmlEvents, AFaultKeepsWhatCameBeforeIt)
{
    XmlWalk walk;
    const auto seen = events_of("<a><b>kept</b><c></a>", &walk);
    EXPECT_EQ(walk.end, XmlWalkEnd::malformed);
    EXPECT_EQ(walk.error, "mismatched tag");
    // The events for <a>, <b>, the text and </b> come before the fault. How many more are reported
    // is left open.
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[2].text, "kept");
}

TEST(XmlEvents, TheCallbackCanStopTheWalk)
{
    int count = 0;
    // The first event makes count 1 and goes on; the second makes it 2, returns false and ends the
    // walk, so <c/> and <d/> are never reported.
    const XmlWalk walk = walk_xml("<a><b/><c/><d/></a>", [&](const XmlEvent&) { return ++count < 2; });
    EXPECT_EQ(walk.end, XmlWalkEnd::stopped);
    EXPECT_EQ(count, 2);
}

TEST(XmlEvents, ADoctypeEndsTheWalkBeforeAnyEntityExists)
{
    // Nine levels of entities, each ten times the last.
    std::string dtd = "<!DOCTYPE w:document [<!ENTITY e0 \"lol\">";
    // Expanded in full, &e9; would be 10^9 copies of "lol", about 3 GB of text. The walk has to
    // end at the doctype, before the body is reached.
    for (int level = 1; level <= 9; ++level) {
        dtd += "<!ENTITY e" + std::to_string(level) + " \"";
        for (int i = 0; i < 10; ++i)
            dtd += "&e" + std::to_string(level - 1) + ";";
        dtd += "\">";
    }
    dtd += "]>";
    const std::string xml = "<?xml version=\"1.0\"?>" + dtd + "<w:document><w:body><w:p><w:r><w:t>&e9;</w:t></w:r></w:p></w:body></w:document>";
    XmlWalk walk;
    events_of(xml, &walk);
    EXPECT_EQ(walk.end, XmlWalkEnd::doctype);
    EXPECT_EQ(collect_xml_text(xml, "w:"), "");
}

TEST(XmlEvents, DeepNestingStopsAtTheLimit)
{
    const std::size_t depth = 1'000'000;
    std::string xml = "<w:p>";
    // Each "<w:r>" is 5 bytes, and the 32 spare bytes cover the opening tag and the text element,
    // 20 bytes together.
    xml.reserve(depth * 5 + 32);
    for (std::size_t i = 0; i < depth; ++i)
        xml += "<w:r>";
    xml += "<w:t>deep</w:t>";
    std::size_t deepest = 0;
    std::size_t open = 0;
    const XmlWalk walk = walk_xml(xml, [&](const XmlEvent& event) {
        // No element closes before the limit is reached, so counting the starts gives the depth.
        if (event.kind == XmlEventKind::start)
            deepest = std::max(deepest, ++open);
        return true;
    });
    EXPECT_EQ(walk.end, XmlWalkEnd::too_deep);
    // The element that would go past the limit is not reported, so the deepest one seen is exactly
    // at it.
    EXPECT_EQ(deepest, xml_nesting_limit);
    EXPECT_EQ(collect_xml_text(xml, "w:"), "");
}

}  // namespace
}  // namespace kavra::docs
