/*
 * Turns agent events into compact JSON objects. std::visit picks the Append overload for the
 * event, which opens a Writer on the output string; the Writer puts down `type` first, then the
 * fields in call order, and closes the object when it goes out of scope. event_type gives the same
 * tag without building any text. The tags are spelled out in both Append and TypeOf, so a change
 * to one has to be made in the other.
 */
#include "agent/runtime/agent_event.hpp"

#include <charconv>

#include "core/json_string.hpp"

namespace kavra::agent {

namespace {

// A JSON string as nlohmann writes it, with invalid UTF-8 replaced by U+FFFD.
void append_string(std::string& out, std::string_view s)
{
    append_json_string_repaired(out, s);
}

void append_u64(std::string& out, std::uint64_t value)
{
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so 24 bytes always suffice
    // and `ec` needs no test.
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
}

// Writes one object straight into a string it does not own. The string must outlive the Writer,
// and the JSON is incomplete until the Writer is destroyed. The methods return a reference, so
// calls can be chained without a copy, whose destructor would add a second brace.
class Writer {
public:
    Writer(std::string& out, std::string_view type)
        : out_(out)
    {
        out_.append("{\"type\":");
        append_string(out_, type);
    }
    ~Writer() { out_.push_back('}'); }

    Writer& text(std::string_view key, std::string_view value)
    {
        key_(key);
        append_string(out_, value);
        return *this;
    }
    Writer& count(std::string_view key, std::uint64_t value)
    {
        key_(key);
        append_u64(out_, value);
        return *this;
    }
    Writer& value(std::string_view key, const Json& value)
    {
        key_(key);
        out_.append(dump_compact(value));
        return *this;
    }
    // The key is written in either case, so a reader finds `null` rather than a missing field.
    Writer& optional_text(std::string_view key, const std::optional<std::string>& value)
    {
        key_(key);
        if (value)
            append_string(out_, *value);
        else
            out_.append("null");
        return *this;
    }
    // An empty list gives `[]`; the comma goes before every element but the first.
    Writer& texts(std::string_view key, const std::vector<std::string>& values)
    {
        key_(key);
        out_.push_back('[');
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i)
                out_.push_back(',');
            append_string(out_, values[i]);
        }
        out_.push_back(']');
        return *this;
    }

private:
    // The leading comma is always right because the constructor has already written `type`. The
    // key is copied without escaping, so it must not contain quotes, backslashes or control
    // characters.
    void key_(std::string_view key)
    {
        out_.push_back(',');
        out_.push_back('"');
        out_.append(key);
        out_.append("\":");
    }
    std::string& out_;
};

// One overload per event type. A start event with the ids `a` and `b` becomes
// {"type":"start","chatId":"a","msgId":"b"}.
struct Append {
    std::string& out;

    void ids(Writer& w, const std::string& chat, const std::string& msg) const { w.text("chatId", chat).text("msgId", msg); }

    void operator()(const ev::Start& e) const
    {
        Writer w(out, "start");
        ids(w, e.chat_id, e.msg_id);
    }
    void operator()(const ev::Delta& e) const
    {
        Writer w(out, "delta");
        ids(w, e.chat_id, e.msg_id);
        w.text("text", e.text);
    }
    void operator()(const ev::Reasoning& e) const
    {
        Writer w(out, "reasoning");
        ids(w, e.chat_id, e.msg_id);
        w.text("text", e.text);
    }
    void operator()(const ev::Recast& e) const
    {
        Writer w(out, "recast");
        ids(w, e.chat_id, e.msg_id);
        w.text("text", e.text);
    }
    void operator()(const ev::Block& e) const
    {
        Writer w(out, "block");
        ids(w, e.chat_id, e.msg_id);
        w.value("block", e.block);
    }
    void operator()(const ev::Running& e) const
    {
        Writer w(out, "running");
        ids(w, e.chat_id, e.msg_id);
        w.text("id", e.id);
    }
    void operator()(const ev::Output& e) const
    {
        Writer w(out, "output");
        ids(w, e.chat_id, e.msg_id);
        w.text("id", e.id).text("text", e.text);
    }
    void operator()(const ev::Ask& e) const
    {
        Writer w(out, "ask");
        ids(w, e.chat_id, e.msg_id);
        w.value("request", e.request);
    }
    void operator()(const ev::Answered& e) const
    {
        Writer w(out, "answered");
        ids(w, e.chat_id, e.msg_id);
        w.text("id", e.id);
    }
    // Carries the chat id but no message id, as does the mode event below, so `ids` is not used.
    void operator()(const ev::Todos& e) const
    {
        Writer w(out, "todos");
        w.text("chatId", e.chat_id).value("todos", e.todos);
    }
    void operator()(const ev::Mode& e) const
    {
        Writer w(out, "mode");
        w.text("chatId", e.chat_id).text("mode", e.mode);
    }
    // The three counts are written as bare JSON numbers, not as strings.
    void operator()(const ev::Usage& e) const
    {
        Writer w(out, "usage");
        ids(w, e.chat_id, e.msg_id);
        w.count("input", e.input).count("output", e.output).count("context", e.context);
    }
    void operator()(const ev::End& e) const
    {
        Writer w(out, "end");
        ids(w, e.chat_id, e.msg_id);
        w.text("status", e.status).optional_text("error", e.error).texts("notes", e.notes);
    }
};

// There is no catch-all overload, here or in Append, so a new event type in the variant fails to
// compile until both handle it.
struct TypeOf {
    std::string_view operator()(const ev::Start&) const { return "start"; }
    std::string_view operator()(const ev::Delta&) const { return "delta"; }
    std::string_view operator()(const ev::Reasoning&) const { return "reasoning"; }
    std::string_view operator()(const ev::Recast&) const { return "recast"; }
    std::string_view operator()(const ev::Block&) const { return "block"; }
    std::string_view operator()(const ev::Running&) const { return "running"; }
    std::string_view operator()(const ev::Output&) const { return "output"; }
    std::string_view operator()(const ev::Ask&) const { return "ask"; }
    std::string_view operator()(const ev::Answered&) const { return "answered"; }
    std::string_view operator()(const ev::Todos&) const { return "todos"; }
    std::string_view operator()(const ev::Mode&) const { return "mode"; }
    std::string_view operator()(const ev::Usage&) const { return "usage"; }
    std::string_view operator()(const ev::End&) const { return "end"; }
};

}  // namespace

std::string_view event_type(const AgentEvent& event)
{
    return std::visit(TypeOf{}, event);
}

// Adds to the end of `out` and keeps what is there, so a caller can reuse one buffer or put text
// around the event.
void append_agent_event_text(std::string& out, const AgentEvent& event)
{
    std::visit(Append{out}, event);
}

std::string agent_event_text(const AgentEvent& event)
{
    std::string out;
    append_agent_event_text(out, event);
    return out;
}

}  // namespace kavra::agent
