/*
 * Renders model stream events as JSON for the front end and tells which of them end an answer.
 * serialize_stream_event visits the variant with Writer, whose matching overload starts a record
 * through typed and then adds the fields of its event; stream_event_text dumps that record as
 * compact text. Keys stay in the order they were inserted, so the order of the assignments in
 * Writer is part of the output format. Nothing is kept between calls.
 */
#include "llm/stream_event.hpp"

namespace kavra::llm {

namespace {

// Free JSON goes into the ordered record as a value whose objects are already sorted.
OrderedJson free_json(const Json& value)
{
    if (value.is_object()) {
        OrderedJson out = OrderedJson::object();
        // The walk meets the keys sorted and the ordered copy keeps them as inserted:
        // {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}. Each nesting level costs
        // one more level of recursion.
        for (auto it = value.begin(); it != value.end(); ++it)
            out[it.key()] = free_json(it.value());
        return out;
    }
    if (value.is_array()) {
        OrderedJson out = OrderedJson::array();
        for (const Json& item : value)
            out.push_back(free_json(item));
        return out;
    }
    // Signed and unsigned integers are copied separately, because a number above the int64 maximum
    // would change its value on the way through std::int64_t.
    switch (value.type()) {
    case Json::value_t::string:
        return value.get_ref<const std::string&>();
    case Json::value_t::boolean:
        return value.get<bool>();
    case Json::value_t::number_integer:
        return value.get<std::int64_t>();
    case Json::value_t::number_unsigned:
        return value.get<std::uint64_t>();
    case Json::value_t::number_float:
        return value.get<double>();
    // Null ends here, and so does a binary or discarded value.
    default:
        return nullptr;
    }
}

OrderedJson typed(const char* type)
{
    OrderedJson out = OrderedJson::object();
    out["type"] = type;
    return out;
}

struct Writer {
    OrderedJson operator()(const event::Delta& e) const
    {
        OrderedJson out = typed("delta");
        out["text"] = e.text;
        return out;
    }
    OrderedJson operator()(const event::Reasoning& e) const
    {
        OrderedJson out = typed("reasoning");
        out["text"] = e.text;
        return out;
    }
    OrderedJson operator()(const event::Recast& e) const
    {
        OrderedJson out = typed("recast");
        out["text"] = e.text;
        return out;
    }
    OrderedJson operator()(const event::Signature& e) const
    {
        OrderedJson out = typed("signature");
        out["signature"] = e.signature;
        return out;
    }
    OrderedJson operator()(const event::ToolUse& e) const
    {
        OrderedJson out = typed("toolUse");
        out["id"] = e.id;
        out["name"] = e.name;
        out["input"] = free_json(e.input);
        return out;
    }
    OrderedJson operator()(const event::Server& e) const
    {
        OrderedJson out = typed("server");
        out["block"] = free_json(e.block);
        return out;
    }
    OrderedJson operator()(const event::Sources& e) const
    {
        OrderedJson out = typed("sources");
        OrderedJson items = OrderedJson::array();
        for (const auto& item : e.items) {
            OrderedJson one = OrderedJson::object();
            one["title"] = item.title;
            one["url"] = item.url;
            items.push_back(std::move(one));
        }
        out["items"] = std::move(items);
        return out;
    }
    OrderedJson operator()(const event::Usage& e) const
    {
        OrderedJson out = typed("usage");
        out["input"] = e.input;
        out["output"] = e.output;
        return out;
    }
    OrderedJson operator()(const event::Context& e) const
    {
        OrderedJson out = typed("context");
        out["tokens"] = e.tokens;
        return out;
    }
    OrderedJson operator()(const event::Done& e) const
    {
        OrderedJson out = typed("done");
        // The key is written even when there is no stop reason, with null as its value. Both
        // branches are wrapped in OrderedJson so that the conditional has one type for string and
        // null.
        out["stopReason"] = e.stop_reason ? OrderedJson(*e.stop_reason) : OrderedJson(nullptr);
        return out;
    }
    OrderedJson operator()(const event::Failure& e) const
    {
        OrderedJson out = typed("error");
        out["message"] = e.message;
        return out;
    }
};

}  // namespace

bool is_terminal(const StreamEvent& event)
{
    return std::holds_alternative<event::Done>(event) || std::holds_alternative<event::Failure>(event);
}

OrderedJson serialize_stream_event(const StreamEvent& event)
{
    // A new alternative of StreamEvent needs its own overload in Writer, or this visit does not
    // compile.
    return std::visit(Writer{}, event);
}

std::string stream_event_text(const StreamEvent& event)
{
    return dump_compact(serialize_stream_event(event));
}

}  // namespace kavra::llm
