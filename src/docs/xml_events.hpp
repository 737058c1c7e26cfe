#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// XML read as a stream of events with the byte span of each, over libexpat. Names are compared
// as written (prefix included): no namespace processing. No DTD is ever read, so no entity is
// declared or expanded.
namespace kavra::docs {

enum class XmlEventKind {
    start,        // a start tag
    end,          // an end tag
    empty,        // an empty-element tag, reported once instead of a start and an end
    text,         // character data (decoded; a line break may come as an event of its own)
    reference,    // an entity or character reference inside content
    cdata,        // character data inside a CDATA section
    comment,
    instruction,  // a processing instruction
};

struct XmlAttribute {
    std::string_view name;   // qualified name as written
    std::string_view value;  // decoded by the reader
};

// One event. The views (attributes included) are valid only during the callback.
struct XmlEvent {
    XmlEventKind kind = XmlEventKind::text;
    std::string_view name;  // element name; the reference's name (between "&" and ";"); the PI target
    std::string_view text;  // character data, the reference's decoded text, the comment, the PI data
    const std::vector<XmlAttribute>* attributes = nullptr;  // start and empty elements
    std::size_t begin = 0;  // byte offset of the event's first byte in the input
    std::size_t end = 0;    // byte offset just past it
};

// What ended a walk.
enum class XmlWalkEnd {
    complete,   // the input ended
    stopped,    // the callback asked to stop
    malformed,  // the reader found a fault (see `error`)
    doctype,    // a document type declaration: the walk ends there
    too_deep,   // more open elements than the nesting limit
};

struct XmlWalk {
    XmlWalkEnd end = XmlWalkEnd::complete;
    std::string error;         // the reader's own description of a fault (English)
    std::size_t error_at = 0;  // byte offset of the fault
};

// Open elements a walk accepts before it stops.
inline constexpr std::size_t xml_nesting_limit = 10'000;

// Walks `xml` (UTF-8) in document order, calling `on_event` for each event; returning false
// stops the walk. What came before a fault has been reported when the walk ends. Never throws:
// an exception from the callback stops the walk as a fault.
XmlWalk walk_xml(std::string_view xml, const std::function<bool(const XmlEvent&)>& on_event,
                 std::size_t nesting_limit = xml_nesting_limit);

// The decoded value of the attribute with exactly this qualified name, or none.
std::optional<std::string> xml_attr_value(const XmlEvent& element, std::string_view name);

// The text an entity or character reference stands for, given the name between "&" and ";":
// the five predefined entities and valid character references; anything else gives "".
std::string xml_unescape(std::string_view name);

}  // namespace kavra::docs
