/*
 * Feeds a whole XML text to expat and turns its callbacks into one ordered series of events, each
 * with its byte span in the input. walk_xml registers a walker object as expat's user data; the
 * static callbacks recover it, and the private methods build an event and pass it to the caller's
 * function. Depth, CDATA state and the pending end of an empty element live in the walker between
 * callbacks. A stop from any callback is recorded there, and walk_xml reads that record before it
 * looks at expat's own status. Two helpers serve event consumers: one finds an attribute, the
 * other decodes a reference name.
 */
#include "docs/xml_events.hpp"

#include <expat.h>

#include <charconv>
#include <cstring>
#include <memory>

#include "core/text.hpp"

namespace kavra::docs {

namespace {

// Lets a unique_ptr release the parser on each return path of walk_xml.
struct ExpatFree {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

// The walk's state, handed to expat's callbacks as their user data.
class XmlWalker {
public:
    // Keeps a view, a reference and a borrowed parser, so all three must outlive the walker. Its
    // address is given to expat, so it must also stay in place during the parse.
    XmlWalker(std::string_view xml, const std::function<bool(const XmlEvent&)>& on_event, std::size_t nesting_limit,
              XML_Parser parser)
        : xml_(xml)
        , on_event_(on_event)
        , nesting_limit_(nesting_limit)
        , parser_(parser)
    {
    }

    // Has meaning only once stopped is true; until then it keeps its initial value.
    XmlWalkEnd stop_reason = XmlWalkEnd::complete;
    bool stopped = false;

    // Expat takes plain C function pointers, so each callback is static and gets its walker back
    // from the user data pointer.
    static void XMLCALL on_start(void* self, const XML_Char* name, const XML_Char** attributes)
    {
        static_cast<XmlWalker*>(self)->guard([&](XmlWalker& walker) { walker.start(name, attributes); });
    }
    static void XMLCALL on_end(void* self, const XML_Char* name)
    {
        static_cast<XmlWalker*>(self)->guard([&](XmlWalker& walker) { walker.end(name); });
    }
    static void XMLCALL on_text(void* self, const XML_Char* data, int length)
    {
        static_cast<XmlWalker*>(self)->guard([&](XmlWalker& walker) { walker.text(data, length); });
    }
    static void XMLCALL on_cdata_start(void* self)
    {
        // The section's content arrives through on_text, which cannot tell it from ordinary text;
        // this flag does.
        static_cast<XmlWalker*>(self)->guard([](XmlWalker& walker) { walker.in_cdata_ = true; });
    }
    static void XMLCALL on_cdata_end(void* self)
    {
        static_cast<XmlWalker*>(self)->guard([](XmlWalker& walker) { walker.in_cdata_ = false; });
    }
    static void XMLCALL on_comment(void* self, const XML_Char* data)
    {
        static_cast<XmlWalker*>(self)->guard([&](XmlWalker& walker) {
            XmlEvent event = walker.spanned(XmlEventKind::comment);
            event.text = data;
            walker.emit(event);
        });
    }
    static void XMLCALL on_instruction(void* self, const XML_Char* target, const XML_Char* data)
    {
        static_cast<XmlWalker*>(self)->guard([&](XmlWalker& walker) {
            XmlEvent event = walker.spanned(XmlEventKind::instruction);
            event.name = target;
            event.text = data;
            walker.emit(event);
        });
    }
    // A document type declaration ends the walk before its internal subset is read, so no
    // entity it declares ever exists.
    static void XMLCALL on_doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int)
    {
        static_cast<XmlWalker*>(self)->guard([](XmlWalker& walker) { walker.halt(XmlWalkEnd::doctype); });
    }

private:
    template<typename F>
    void guard(F&& work)
    {
        // Expat may still deliver a few callbacks after XML_StopParser, such as the end of an
        // empty element. They are dropped here so the caller sees nothing after the stop.
        if (stopped)
            return;
        try {
            work(*this);
        } catch (...) {
            // Nothing may unwind through the C library.
            halt(XmlWalkEnd::malformed);
        }
    }

    // The first reason wins: a later halt leaves it unchanged. XML_FALSE makes the stop final
    // rather than a pause that could be resumed.
    void halt(XmlWalkEnd reason)
    {
        if (stopped)
            return;
        stopped = true;
        stop_reason = reason;
        XML_StopParser(parser_, XML_FALSE);
    }

    void emit(const XmlEvent& event)
    {
        if (stopped)
            return;
        if (!on_event_(event))
            halt(XmlWalkEnd::stopped);
    }

    // The byte index counts from the start of the whole input, also when it is parsed in slices,
    // so it can index xml_ directly. For example, after a three-byte start tag the text "hi" has
    // begin 3 and end 5. Negative values from expat become 0.
    XmlEvent spanned(XmlEventKind kind) const
    {
        XmlEvent event;
        event.kind = kind;
        const auto begin = XML_GetCurrentByteIndex(parser_);
        const int count = XML_GetCurrentByteCount(parser_);
        event.begin = begin < 0 ? 0 : static_cast<std::size_t>(begin);
        event.end = event.begin + static_cast<std::size_t>(count < 0 ? 0 : count);
        return event;
    }

    void start(const XML_Char* name, const XML_Char** attributes)
    {
        // Empty elements count too. With a limit of 2, the second open element is still reported
        // and the third ends the walk without an event.
        if (++depth_ > nesting_limit_) {
            halt(XmlWalkEnd::too_deep);
            return;
        }
        XmlEvent event = spanned(XmlEventKind::start);
        // An empty-element tag is one token ending in "/>"; expat follows it with an end of no
        // bytes, which is then swallowed.
        const std::string_view raw = xml_.substr(std::min(event.begin, xml_.size()), event.end - event.begin);
        if (raw.size() >= 2 && raw.substr(raw.size() - 2) == "/>") {
            event.kind = XmlEventKind::empty;
            // Set before the event is emitted, because expat's matching end callback comes right
            // after this one returns.
            empty_open_ = true;
        }
        event.name = name;
        // One vector is reused for all elements, so an event's attribute pointer shows other data
        // after the next start tag.
        attributes_.clear();
        // Expat passes names and values alternately in one array closed by a null pointer, hence
        // the step of two.
        for (const XML_Char** item = attributes; item && item[0]; item += 2)
            attributes_.push_back({item[0], item[1]});
        event.attributes = &attributes_;
        emit(event);
    }

    void end(const XML_Char* name)
    {
        // Lowered before the check for a swallowed end, since start() counted the empty element as
        // well; otherwise siblings such as repeated line breaks would add up to the nesting limit.
        if (depth_ > 0)
            --depth_;
        // A real end tag has bytes of its own, so both conditions together pick out just the end
        // that belongs to an empty element.
        if (empty_open_ && XML_GetCurrentByteCount(parser_) == 0) {
            empty_open_ = false;
            return;
        }
        empty_open_ = false;
        XmlEvent event = spanned(XmlEventKind::end);
        event.name = name;
        emit(event);
    }

    void text(const XML_Char* data, int length)
    {
        // Inside CDATA an ampersand is literal text, so the reference test below is skipped there.
        XmlEvent event = spanned(in_cdata_ ? XmlEventKind::cdata : XmlEventKind::text);
        event.text = std::string_view(data, static_cast<std::size_t>(length));
        // expat reports each reference as character data of its own, already decoded; its raw
        // bytes tell it apart.
        if (!in_cdata_ && event.begin < xml_.size() && xml_[event.begin] == '&' && event.end > event.begin + 1) {
            event.kind = XmlEventKind::reference;
            // Cuts the name out of the raw bytes: a five-byte reference to "amp" gives the name
            // "amp", while the event's text already holds the decoded "&".
            std::string_view raw = xml_.substr(event.begin, event.end - event.begin);
            raw.remove_prefix(1);
            if (!raw.empty() && raw.back() == ';')
                raw.remove_suffix(1);
            event.name = raw;
        }
        emit(event);
    }

    std::string_view xml_;
    const std::function<bool(const XmlEvent&)>& on_event_;
    std::size_t nesting_limit_;
    XML_Parser parser_;
    std::size_t depth_ = 0;
    bool in_cdata_ = false;
    bool empty_open_ = false;  // an empty element was reported; its end of no bytes is next
    std::vector<XmlAttribute> attributes_;
};

// Code points above this are not Unicode scalar values; the surrogates sit in between.
constexpr std::uint32_t last_code_point = 0x10FFFF;

}  // namespace

XmlWalk walk_xml(std::string_view xml, const std::function<bool(const XmlEvent&)>& on_event, std::size_t nesting_limit)
{
    XmlWalk walk;
    // Naming UTF-8 here overrides any encoding the document declares, so the input is read as
    // UTF-8 regardless.
    std::unique_ptr<XML_ParserStruct, ExpatFree> parser(XML_ParserCreate("UTF-8"));
    if (!parser) {
        walk.end = XmlWalkEnd::malformed;
        walk.error = "out of memory";
        return walk;
    }
    XmlWalker walker(xml, on_event, nesting_limit, parser.get());
    XML_Parser p = parser.get();
    XML_SetUserData(p, &walker);
    XML_SetElementHandler(p, &XmlWalker::on_start, &XmlWalker::on_end);
    XML_SetCharacterDataHandler(p, &XmlWalker::on_text);
    XML_SetCdataSectionHandler(p, &XmlWalker::on_cdata_start, &XmlWalker::on_cdata_end);
    XML_SetCommentHandler(p, &XmlWalker::on_comment);
    XML_SetProcessingInstructionHandler(p, &XmlWalker::on_instruction);
    XML_SetStartDoctypeDeclHandler(p, &XmlWalker::on_doctype);
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);

    // One call over the whole input: expat parses from our buffer without copying it. The
    // length is an int, so a larger input goes in slices.
    constexpr std::size_t slice_bytes = 1 << 30;
    XML_Status status = XML_STATUS_OK;
    std::size_t at = 0;
    // The body runs at least once, so empty input still gets a final call and expat reports the
    // missing root element as a fault.
    do {
        const std::size_t length = std::min(slice_bytes, xml.size() - at);
        // Only the last slice tells expat that the input is over. An input of 2.5 GiB goes as 1, 1
        // and 0.5 GiB, with the flag true on the third call.
        const bool last = at + length == xml.size();
        status = XML_Parse(p, xml.data() + at, static_cast<int>(length), last ? XML_TRUE : XML_FALSE);
        at += length;
    } while (status == XML_STATUS_OK && at < xml.size());

    // Checked before the status, because a stopped parser also makes XML_Parse return an error,
    // which would hide the real reason.
    if (walker.stopped) {
        walk.end = walker.stop_reason;
        // Within the walker this reason is set only when a callback threw, so the text names the
        // handler and error_at stays 0.
        if (walk.end == XmlWalkEnd::malformed)
            walk.error = "the event handler failed";
        return walk;
    }
    if (status != XML_STATUS_OK) {
        walk.end = XmlWalkEnd::malformed;
        walk.error = XML_ErrorString(XML_GetErrorCode(p));
        const auto index = XML_GetCurrentByteIndex(p);
        walk.error_at = index < 0 ? 0 : static_cast<std::size_t>(index);
        return walk;
    }
    return walk;
}

// Returns a copy, so the value outlives the callback. An attribute present with an empty value
// gives an empty string, not an absent one.
std::optional<std::string> xml_attr_value(const XmlEvent& element, std::string_view name)
{
    if (!element.attributes)
        return std::nullopt;
    for (const XmlAttribute& attribute : *element.attributes)
        if (attribute.name == name)
            return std::string(attribute.value);
    return std::nullopt;
}

// Names are matched exactly, letter case included. "#65" and "#x41" both give "A"; an upper-case
// "X" is not taken as the hexadecimal mark.
std::string xml_unescape(std::string_view name)
{
    if (name == "lt")
        return "<";
    if (name == "gt")
        return ">";
    if (name == "quot")
        return "\"";
    if (name == "apos")
        return "'";
    if (name == "amp")
        return "&";
    if (name.empty() || name.front() != '#')
        return {};
    std::string_view digits = name.substr(1);
    int base = 10;
    if (!digits.empty() && digits.front() == 'x') {
        base = 16;
        digits.remove_prefix(1);
    }
    // from_chars takes no sign and no prefix of its own, so "+", "-" and "0x" are refused here.
    if (digits.empty() || digits.front() == '+' || digits.front() == '-')
        return {};
    std::uint32_t value = 0;
    const auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // Refuses numbers too large for 32 bits and any leftover characters: "#12a" stops at the "a"
    // and gives an empty string.
    if (error != std::errc() || stop != digits.data() + digits.size())
        return {};
    // Zero, the surrogates and values past the last code point have no valid UTF-8 form in XML, so
    // "#xD800" gives an empty string.
    if (value == 0 || value > last_code_point || (value >= 0xD800 && value <= 0xDFFF))
        return {};
    std::string out;
    text::append_utf8(out, static_cast<char32_t>(value));
    return out;
}

}  // namespace kavra::docs
