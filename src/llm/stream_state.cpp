/*
 * Turns the provider's stream, or one whole response, into neutral StreamEvents for the Anthropic
 * and OpenAI formats. Text and reasoning go out as they arrive, while tool input, signatures,
 * token counts and the stop reason are gathered in StreamState until their block or the answer
 * ends. The reading methods produce raw events, and settle then repairs characters whose surrogate
 * halves came in different pieces. An answer ends through close_answer or fail_answer, which set
 * finished_; after that, SSE events and whole responses give nothing. When the connection closes,
 * the last buffered event has to be flushed before early_close judges whether the answer was
 * complete.
 */
#include "llm/stream_state.hpp"

#include <algorithm>
#include <limits>

#include "core/text.hpp"
#include "llm/error_texts.hpp"
#include "llm/llm_message.hpp"

namespace kavra::llm {

namespace {

// Limits the raw text kept under "__invalid_json" when tool input cannot be used as an object.
constexpr std::size_t kInvalidInputChars = 2000;
constexpr std::size_t kUnreadableDetailChars = 200;

// Stream data keeps its lone surrogate escapes, so that halves from two pieces can be joined.
constexpr JsonReadOptions kStreamJson{.lone_surrogates = LoneSurrogates::keep};

const Json* member(const Json* value, const char* key)
{
    // A null pointer or a value that is not an object has no members, so lookups can be chained
    // without checks between them: member(member(value, "message"), "usage") is null if either
    // level is missing. A member that is present with the value null still gives a pointer, and
    // callers who care must test is_null.
    if (!value || !value->is_object())
        return nullptr;
    auto it = value->find(key);
    return it == value->end() ? nullptr : &*it;
}

const Json* member(const Json& value, const char* key)
{
    return member(&value, key);
}

const std::string* string_member(const Json* value, const char* key)
{
    const Json* m = member(value, key);
    return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

const std::string* non_empty_string(const Json* value, const char* key)
{
    const std::string* s = string_member(value, key);
    return s && !s->empty() ? s : nullptr;
}

// Unsigned fields count only as non-negative JSON integers; 5.0 and -1 are missing.
std::optional<std::uint64_t> count_of(const Json* value)
{
    // is_number_integer holds for signed and unsigned numbers alike, so the sign is tested next: a
    // signed 7 is accepted and gives 7, while a signed -1 would turn into a huge count if it were
    // converted directly.
    if (!value || !value->is_number_integer())
        return std::nullopt;
    if (!value->is_number_unsigned() && value->get<std::int64_t>() < 0)
        return std::nullopt;
    return value->get<std::uint64_t>();
}

// Reads the event that makes up almost all of a streamed Anthropic answer,
// {"type":"content_block_delta","index":N,"delta":{"type":"text_delta","text":"…"}}, without
// building a document for it. Only a top-level object of plain values plus a "delta" object of
// plain values is read this way; any other nesting, an array or a syntax error gives up, and
// the event is read whole instead. A repeated key counts with its last value, as in a document.
class CommonDeltaReader {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // The values themselves are of no use here, but they must be reported to plain: a number or
    // null under a repeated key replaces the string read before it.
    bool null() { return plain(nullptr); }
    bool boolean(bool) { return plain(nullptr); }
    bool number_integer(number_integer_t) { return plain(nullptr); }
    bool number_unsigned(number_unsigned_t) { return plain(nullptr); }
    bool number_float(number_float_t, const string_t&) { return plain(nullptr); }
    bool string(string_t& value) { return plain(&value); }
    bool binary(binary_t&) { return false; }

    bool start_object(std::size_t)
    {
        if (depth_ == 0) {
            depth_ = 1;
            return true;
        }
        // A repeated "delta" starts from empty fields, so nothing of the earlier object leaks into
        // the later one. An object under another key, or inside the delta, ends the quick reading.
        if (depth_ == 1 && key_ == "delta") {
            depth_ = 2;
            delta_ = Delta{};
            return true;
        }
        return false;
    }
    bool end_object()
    {
        // Back at depth 1, the keys that follow the delta count as top-level again.
        --depth_;
        return true;
    }
    bool start_array(std::size_t) { return false; }
    bool end_array() { return false; }
    bool key(string_t& key)
    {
        key_ = std::move(key);
        return true;
    }
    // Returning false makes sax_parse report failure. A lone surrogate escape is such an error for
    // the library's parser, so a text cut between two halves is left to the full reading, which
    // keeps the half.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    // The events of `data`, or none when it is not that event or not of that shape.
    std::optional<std::vector<StreamEvent>> read(std::string_view data, const std::optional<std::string>& name)
    {
        bool ok = false;
        try {
            // The last argument asks for strict parsing: anything but whitespace after the closing
            // brace is an error.
            ok = Json::sax_parse(data.begin(), data.end(), this, nlohmann::detail::input_format_t::json, true);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        if (!ok)
            return std::nullopt;
        // The type inside the data wins over the SSE event name, the same choice
        // on_anthropic_event makes. The two must agree, or an event would be read differently
        // depending on its shape.
        const std::string* type = type_ ? &*type_ : (name ? &*name : nullptr);
        if (!type || *type != "content_block_delta" || !delta_ || !delta_->type)
            return std::nullopt;
        const bool reply = *delta_->type == "text_delta";
        if (!reply && *delta_->type != "thinking_delta")
            return std::nullopt;
        std::optional<std::string>& text = reply ? delta_->text : delta_->thinking;
        std::vector<StreamEvent> out;
        // An empty or missing text still gives an empty list, not nullopt: the event was
        // recognized and has nothing to say, so reading it a second time would be wasted work.
        if (text && !text->empty()) {
            if (reply)
                out.push_back(event::Delta{std::move(*text)});
            else
                out.push_back(event::Reasoning{std::move(*text)});
        }
        return out;
    }

private:
    struct Delta {
        std::optional<std::string> type;
        std::optional<std::string> text;
        std::optional<std::string> thinking;
    };

    // A value that is not an object or an array; `text` is set for a string.
    bool plain(string_t* text)
    {
        // A string is moved out of the parser's buffer; any other value clears the field. With
        // "text":"a" followed by "text":null the field ends up missing, as a document lookup for a
        // string would find it.
        auto take = [text](std::optional<std::string>& field) {
            if (text)
                field = std::move(*text);
            else
                field.reset();
        };
        if (depth_ == 1) {
            if (key_ == "type")
                take(type_);
            else if (key_ == "delta")
                delta_.reset();
        } else if (depth_ == 2) {
            if (key_ == "type")
                take(delta_->type);
            else if (key_ == "text")
                take(delta_->text);
            else if (key_ == "thinking")
                take(delta_->thinking);
        } else {
            return false;  // a plain value as the whole text
        }
        return true;
    }

    // These fields are not reset by read, so a reader serves one event only; read_sse_event makes
    // a new one each time.
    int depth_ = 0;
    std::string key_;
    std::optional<std::string> type_;
    std::optional<Delta> delta_;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    // The comparison subtracts instead of adding, so it cannot wrap itself: with a at the maximum
    // minus 5 and b = 10, 10 > 5 gives the maximum instead of 4.
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The error an answer reports in its "error" member (or as a whole).
std::string interrupted(const Json& holder)
{
    return "Провайдер прервал ответ: " + reported_error_message(holder);
}

// Data of a stream that is not JSON (or nested too deep to read safely). Its start is shown,
// unless it is an HTML page: a proxy's error text often stands there.
std::string unreadable(std::string_view data)
{
    std::string out = "Ответ прерван: провайдер прислал часть ответа, которую не удалось прочитать";
    // Only the start is looked at: the data may be megabytes long.
    const std::string_view start = text::take_chars(text::trim(data), 4 * kUnreadableDetailChars);
    if (!start.starts_with('<'))
        out += " (" + truncate_chars(text::collapse_whitespace(start), kUnreadableDetailChars) + ")";
    return out;
}

std::string* text_of(StreamEvent& event)
{
    // Non-null means exactly Delta or Reasoning. settle relies on this when it treats each text
    // that is not reasoning as answer text.
    if (auto* delta = std::get_if<event::Delta>(&event))
        return &delta->text;
    if (auto* reasoning = std::get_if<event::Reasoning>(&event))
        return &reasoning->text;
    return nullptr;
}

// Halves in the texts of the other events have no second piece to wait for.
void join_halves_of(StreamEvent& event)
{
    std::visit(
        [](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, event::Signature>) {
                join_surrogate_halves(e.signature);
            } else if constexpr (std::is_same_v<E, event::ToolUse>) {
                join_surrogate_halves(e.id);
                join_surrogate_halves(e.name);
                join_surrogate_halves(e.input);
            } else if constexpr (std::is_same_v<E, event::Server>) {
                join_surrogate_halves(e.block);
            } else if constexpr (std::is_same_v<E, event::Sources>) {
                for (auto& item : e.items) {
                    join_surrogate_halves(item.title);
                    join_surrogate_halves(item.url);
                }
            } else if constexpr (std::is_same_v<E, event::Done>) {
                if (e.stop_reason)
                    join_surrogate_halves(*e.stop_reason);
            } else if constexpr (std::is_same_v<E, event::Failure>) {
                join_surrogate_halves(e.message);
            }
        },
        event);
}

std::optional<StreamEvent> sources_from_search_result(const Json& block)
{
    const Json* content = member(block, "content");
    // Content of another shape, such as an error object in place of the result list, gives no
    // sources.
    if (!content || !content->is_array())
        return std::nullopt;
    event::Sources sources;
    for (const Json& item : *content) {
        // An entry without a URL is skipped, and a missing title is replaced by the URL. If no
        // entry is left, there is no Sources event at all rather than an empty one.
        const std::string* url = string_member(&item, "url");
        if (!url)
            continue;
        const std::string* title = string_member(&item, "title");
        sources.items.push_back(event::SourceItem{title ? *title : *url, *url});
    }
    if (sources.items.empty())
        return std::nullopt;
    return sources;
}

// A server block, followed by the sources of a web search result.
void push_server_block(std::vector<StreamEvent>& out, const Json& block, std::string_view type)
{
    out.push_back(event::Server{block});
    if (type == "web_search_tool_result") {
        if (auto sources = sources_from_search_result(block))
            out.push_back(std::move(*sources));
    }
}

std::optional<StreamEvent> into_event(const OpenBlock& block)
{
    if (block.kind == "server_tool_use") {
        // The block arrived in pieces, so it is put together again here in the form the provider
        // uses, with the gathered input as a parsed object.
        Json server{{"type", "server_tool_use"}, {"id", block.id}, {"name", block.name}, {"input", parse_tool_input(block)}};
        return event::Server{std::move(server)};
    }
    if (block.kind == "tool_use")
        return event::ToolUse{block.id, block.name, parse_tool_input(block)};
    // The reasoning text itself was already sent while it streamed; only the signature had to wait
    // until it was complete. Without one, the block gives no event.
    if (block.kind == "thinking" && !block.signature.empty())
        return event::Signature{block.signature};
    return std::nullopt;
}

bool has_text_or_reasoning(const std::vector<StreamEvent>& events)
{
    for (const StreamEvent& e : events) {
        if (std::holds_alternative<event::Delta>(e) || std::holds_alternative<event::Reasoning>(e))
            return true;
    }
    return false;
}

void append(std::vector<StreamEvent>& to, std::vector<StreamEvent> from)
{
    for (StreamEvent& e : from)
        to.push_back(std::move(e));
}

}  // namespace

Json parse_tool_input(const OpenBlock& block)
{
    // The pieces may have cut a character between the halves of its surrogate pair.
    std::string joined = block.input_text;
    join_surrogate_halves(joined);
    // This is a view into joined, so joined must stay alive and unchanged while input is in use.
    const std::string_view input = text::trim(joined);
    if (!input.empty()) {
        // Streamed text that is not blank wins over start_input, even when it is unusable. The
        // pieces {"x": and 1} give {"x":1}; a lone {"x": or a non-object such as [1] is wrapped as
        // {"__invalid_json":"[1]"}, so the result is an object in every case.
        auto parsed = parse_json(input);
        if (parsed && parsed->is_object())
            return std::move(*parsed);
        return Json{{"__invalid_json", truncate_chars(input, kInvalidInputChars)}};
    }
    // Reached when no input text was streamed: the object given at the start of the block is used,
    // and without one the call has empty arguments.
    if (block.start_input && block.start_input->is_object())
        return *block.start_input;
    return Json::object();
}

StreamState::StreamState(ApiFormat format)
    : format_(format)
{
}

std::vector<StreamEvent> StreamState::on_sse_event(const SseEvent& event)
{
    // Events must be settled exactly once, which is why the reading methods call close_answer and
    // fail_answer rather than finish and fail. A second pass over the text "a" with a half held
    // after it would put that half in front of the "a".
    return settle(read_sse_event(event));
}

std::vector<StreamEvent> StreamState::on_openai_chunk(const Json& value)
{
    return settle(read_openai_chunk(value));
}

std::vector<StreamEvent> StreamState::finish()
{
    return settle(close_answer());
}

std::vector<StreamEvent> StreamState::fail(std::string message)
{
    return settle(fail_answer(std::move(message)));
}

std::vector<StreamEvent> StreamState::read_sse_event(const SseEvent& event)
{
    // Whatever the provider sends after the end or a failure is dropped, so no event follows the
    // terminal one.
    if (finished_)
        return {};
    const std::string_view data = text::trim(event.data);
    // This end marker is not JSON and has to be recognized before parsing, where it would count as
    // unreadable data.
    if (format_ == ApiFormat::openai && data == "[DONE]")
        return close_answer();
    if (format_ == ApiFormat::anthropic) {
        CommonDeltaReader common;
        // An empty list is a valid result here and ends the reading; only nullopt leads on to the
        // full parse. The quick path needs no state, because text deltas do not depend on the open
        // blocks.
        if (auto events = common.read(event.data, event.event))
            return std::move(*events);
    }
    // Blank data carries nothing; data that cannot be read may have carried text, so the answer
    // cannot be complete.
    if (data.empty())
        return {};
    auto value = parse_json(data, kStreamJson);
    if (!value)
        return fail_answer(unreadable(data));
    if (format_ == ApiFormat::openai)
        return read_openai_chunk(*value);
    return on_anthropic_event(*value, event.event);
}

std::vector<StreamEvent> StreamState::settle(std::vector<StreamEvent> events)
{
    // Almost every event is answer text without a half in it: those pass as they are.
    const bool plain = held_half_.empty() && std::ranges::all_of(events, [](StreamEvent& event) {
        const std::string* text = text_of(event);
        return text && !has_surrogate_halves(*text);
    });
    if (plain)
        return events;
    std::vector<StreamEvent> out;
    out.reserve(events.size());
    for (StreamEvent& event : events) {
        std::string* text = text_of(event);
        if (!text) {
            // Any event that is not text ends the wait for a partner, and the replacement must
            // come before that event. Done and Failure are such events, so no half outlives the
            // answer.
            release_half(out);
            join_halves_of(event);
            out.push_back(std::move(event));
            continue;
        }
        const bool reasoning = std::holds_alternative<event::Reasoning>(event);
        // Halves join only within one kind of text. A half at the end of reasoning does not pair
        // with the start of the answer, so it is released before the answer text is added.
        if (!held_half_.empty() && held_half_reasoning_ != reasoning)
            release_half(out);
        if (!held_half_.empty()) {
            text->insert(0, held_half_);
            held_half_.clear();
        }
        // This runs after the held half was put in front, so a high half at the new end waits in
        // its turn. For "Hi" plus a high half, "Hi" goes out now; if the next piece starts with
        // the low half, both are joined there into one character.
        if (ends_with_high_surrogate(*text)) {
            held_half_ = text->substr(text->size() - surrogate_half_bytes);
            held_half_reasoning_ = reasoning;
            text->resize(text->size() - surrogate_half_bytes);
        }
        join_surrogate_halves(*text);
        // A piece that consisted only of the held half has no text left and is dropped.
        if (!text->empty())
            out.push_back(std::move(event));
    }
    return out;
}

// A held half whose partner did not come: U+FFFD at the end of its text, in the event just
// given when that is the same kind of text, else in one of its own.
void StreamState::release_half(std::vector<StreamEvent>& out)
{
    if (held_half_.empty())
        return;
    // Only the fact that a half was held matters from here on; its bytes are given up in favour of
    // the replacement character. held_half_reasoning_ still tells which kind of text it belonged
    // to.
    held_half_.clear();
    const std::string replacement = "\uFFFD";
    if (!out.empty()) {
        const bool same = held_half_reasoning_ ? std::holds_alternative<event::Reasoning>(out.back())
                                               : std::holds_alternative<event::Delta>(out.back());
        if (same) {
            *text_of(out.back()) += replacement;
            return;
        }
    }
    if (held_half_reasoning_)
        out.push_back(event::Reasoning{replacement});
    else
        out.push_back(event::Delta{replacement});
}

std::vector<StreamEvent> StreamState::on_anthropic_event(const Json& value, const std::optional<std::string>& name)
{
    std::string type;
    if (const std::string* t = string_member(&value, "type"))
        type = *t;
    else if (name)
        type = *name;
    // A missing or unusable index counts as 0, so a start, its deltas and its stop still meet in
    // the same block when none of them has an index.
    const std::uint64_t index = count_of(member(value, "index")).value_or(0);

    if (type == "message_start") {
        if (const Json* usage = member(member(value, "message"), "usage"))
            anthropic_usage(*usage);
        return {};
    }
    if (type == "content_block_start") {
        const Json* block = member(value, "content_block");
        static const Json null_value;
        return on_block_start(index, block ? *block : null_value);
    }
    if (type == "content_block_delta") {
        const Json* delta = member(value, "delta");
        // A missing delta is passed on as null; it has no type, so on_block_delta gives no events
        // for it. The static object keeps the reference valid without a copy.
        static const Json null_value;
        return on_block_delta(index, delta ? *delta : null_value);
    }
    if (type == "content_block_stop") {
        auto it = open_blocks_.find(index);
        // Plain text blocks are never stored in open_blocks_, so their stop ends here without an
        // event.
        if (it == open_blocks_.end())
            return {};
        OpenBlock block = std::move(it->second);
        // The block leaves the map before it is converted, or close_answer would report the same
        // tool call or signature again.
        open_blocks_.erase(it);
        std::vector<StreamEvent> out;
        if (auto e = into_event(block))
            out.push_back(std::move(*e));
        return out;
    }
    if (type == "message_delta") {
        // The reason is only remembered here and goes out with Done. It also tells early_close
        // that the answer was complete if message_stop never comes.
        if (const std::string* reason = string_member(member(value, "delta"), "stop_reason"))
            stop_reason_ = *reason;
        if (const Json* usage = member(value, "usage"))
            anthropic_usage(*usage);
        return {};
    }
    if (type == "message_stop")
        return close_answer();
    if (type == "error")
        return fail_answer(interrupted(value));
    return {};
}

std::vector<StreamEvent> StreamState::on_block_start(std::uint64_t index, const Json& block)
{
    std::vector<StreamEvent> out;
    const std::string* type_text = string_member(&block, "type");
    const std::string type = type_text ? *type_text : std::string();
    if (type == "tool_use" || type == "server_tool_use") {
        OpenBlock open;
        open.kind = type;
        if (const std::string* id = string_member(&block, "id"))
            open.id = *id;
        if (const std::string* name = string_member(&block, "name"))
            open.name = *name;
        // Kept as a fallback: parse_tool_input uses it only if no input text follows in deltas.
        if (const Json* input = member(block, "input"))
            open.start_input = *input;
        // A second start with the same index replaces the block that was open there.
        open_blocks_[index] = std::move(open);
    } else if (type == "thinking") {
        OpenBlock open;
        open.kind = type;
        // A signature may already stand in the start block; signature_delta pieces are appended to
        // it.
        if (const std::string* signature = string_member(&block, "signature"))
            open.signature = *signature;
        open_blocks_[index] = std::move(open);
        if (auto text = content_block_from_json(block))
            out.push_back(event::Reasoning{std::move(text->text)});
    } else if (type == "redacted_thinking") {
        // Passed on whole and at once, as nothing is gathered for this block from later deltas.
        out.push_back(event::Server{block});
    } else if (type.size() >= 12 && type.ends_with("_tool_result")) {
        push_server_block(out, block, type);
    } else if (auto text = content_block_from_json(block); text && text->kind == ContentText::Kind::reply) {
        out.push_back(event::Delta{std::move(text->text)});
    }
    return out;
}

std::vector<StreamEvent> StreamState::on_block_delta(std::uint64_t index, const Json& delta)
{
    const std::string* type = string_member(&delta, "type");
    if (!type)
        return {};
    if (*type == "text_delta") {
        if (const std::string* text = non_empty_string(&delta, "text"))
            return {event::Delta{*text}};
    } else if (*type == "thinking_delta") {
        if (const std::string* text = non_empty_string(&delta, "thinking"))
            return {event::Reasoning{*text}};
    } else if (*type == "signature_delta" || *type == "input_json_delta") {
        const bool signature = *type == "signature_delta";
        const std::string* piece = non_empty_string(&delta, signature ? "signature" : "partial_json");
        auto it = open_blocks_.find(index);
        // Pieces are only collected, because half of a JSON text or signature is of no use to a
        // consumer; into_event reports the whole. A piece for an index without an open block is
        // dropped.
        if (piece && it != open_blocks_.end())
            (signature ? it->second.signature : it->second.input_text) += *piece;
    }
    return {};
}

std::vector<StreamEvent> StreamState::read_openai_chunk(const Json& value)
{
    // Chunks may carry "error": null next to normal content, so only a value other than null fails
    // the answer. Nothing else in a failing chunk is read.
    if (const Json* error = member(value, "error"); error && !error->is_null())
        return fail_answer(interrupted(value));

    std::vector<StreamEvent> out;
    const Json* choice = nullptr;
    if (const Json* choices = member(value, "choices")) {
        // Only the first choice is used, whether the choices come as an array or as an object with
        // the key "0".
        if (choices->is_array() && !choices->empty())
            choice = &choices->front();
        else if (choices->is_object())
            choice = member(choices, "0");
    }
    if (choice) {
        const Json* d = member(choice, "delta");
        // A streamed chunk has "delta", a whole response has "message". Accepting both lets
        // parse_full_response reuse this method.
        if (!d || d->is_null())
            d = member(choice, "message");
        // The second name is looked at only if the first has no text, so reasoning given under
        // both names is not sent twice.
        if (const std::string* reasoning = non_empty_string(d, "reasoning_content"))
            out.push_back(event::Reasoning{*reasoning});
        else if (const std::string* other = non_empty_string(d, "reasoning"))
            out.push_back(event::Reasoning{*other});

        if (const Json* content = member(d, "content")) {
            if (content->is_string() && !content->get_ref<const std::string&>().empty()) {
                out.push_back(event::Delta{content->get<std::string>()});
            } else if (content->is_array()) {
                for (const Json& part : *content) {
                    const std::string* type = string_member(&part, "type");
                    if (!type)
                        continue;
                    if (*type == "text") {
                        if (const std::string* text = non_empty_string(&part, "text"))
                            out.push_back(event::Delta{*text});
                    } else if (*type == "thinking") {
                        std::string text = value_text(member(part, "thinking"));
                        if (!text.empty())
                            out.push_back(event::Reasoning{std::move(text)});
                    }
                }
            }
        }

        if (const Json* calls = member(d, "tool_calls"); calls && calls->is_array()) {
            for (std::size_t i = 0; i < calls->size(); ++i) {
                const Json& call = (*calls)[i];
                // Without an index, the position in this array identifies the call, so later
                // chunks must list the calls in the same places to reach the same block.
                const std::uint64_t index = count_of(member(call, "index")).value_or(i);
                auto [it, created] = tool_calls_.try_emplace(index);
                OpenBlock& block = it->second;
                if (created)
                    block.kind = "tool_use";
                if (!call.is_object())
                    continue;
                // An empty id or name in a later chunk does not wipe the one received earlier.
                // Arguments, in contrast, are appended: {"x": from one chunk and 1} from the next
                // become {"x":1}.
                if (const std::string* id = non_empty_string(&call, "id"))
                    block.id = *id;
                const Json* function = member(call, "function");
                if (const std::string* name = non_empty_string(function, "name"))
                    block.name = *name;
                if (const Json* arguments = member(function, "arguments")) {
                    if (arguments->is_string())
                        block.input_text += arguments->get_ref<const std::string&>();
                    else if (arguments->is_object())
                        block.start_input = *arguments;
                }
            }
        }

        // The null that stands here in chunks before the last is not a string and leaves the
        // remembered reason alone.
        if (const std::string* reason = string_member(choice, "finish_reason"))
            stop_reason_ = *reason;
        if (const Json* usage = member(choice, "usage"))
            openai_usage(*usage);
    }
    // Usage may stand in the choice, at the top level or under "x_groq". They are read in this
    // order and a later count replaces an earlier one, so the numbers are not added up.
    if (const Json* usage = member(value, "usage"))
        openai_usage(*usage);
    if (const Json* usage = member(member(value, "x_groq"), "usage"))
        openai_usage(*usage);
    return out;
}

void StreamState::anthropic_usage(const Json& usage)
{
    if (!usage.is_object())
        return;
    // Cached tokens are reported beside input_tokens, so the full prompt size is their sum: 10
    // new, 200 written to the cache and 3000 read from it give 3210. Without input_tokens the
    // earlier total stays, as when a later event reports only the output.
    if (auto input = count_of(member(usage, "input_tokens"))) {
        std::uint64_t total = *input;
        total = saturating_add(total, count_of(member(usage, "cache_creation_input_tokens")).value_or(0));
        total = saturating_add(total, count_of(member(usage, "cache_read_input_tokens")).value_or(0));
        input_ = total;
    }
    if (auto output = count_of(member(usage, "output_tokens")))
        output_ = *output;
    if (auto context = count_of(member(usage, "context_tokens")))
        context_ = *context;
}

void StreamState::openai_usage(const Json& usage)
{
    // Each count is replaced only when present. Unlike the Anthropic numbers, prompt_tokens is
    // taken as it is, with nothing added for the cache.
    if (auto input = count_of(member(usage, "prompt_tokens")))
        input_ = *input;
    if (auto output = count_of(member(usage, "completion_tokens")))
        output_ = *output;
}

std::vector<StreamEvent> StreamState::close_answer()
{
    finished_ = true;
    std::vector<StreamEvent> out;
    for (auto& [index, block] : tool_calls_) {
        // A call that never received a name cannot be run and is left out.
        if (block.name.empty())
            continue;
        // A missing id is made from the index, such as "call_2" for index 2, so that the calls of
        // one answer stay distinguishable.
        std::string id = block.id.empty() ? "call_" + std::to_string(index) : block.id;
        out.push_back(event::ToolUse{std::move(id), block.name, parse_tool_input(block)});
    }
    tool_calls_.clear();
    // Blocks whose stop never came are reported as if it had. Input that broke off in the middle
    // then shows up under "__invalid_json".
    for (auto& [index, block] : open_blocks_) {
        if (auto e = into_event(block))
            out.push_back(std::move(*e));
    }
    open_blocks_.clear();
    // One known count is enough for a Usage event; the other is reported as 0.
    if (input_ || output_)
        out.push_back(event::Usage{input_.value_or(0), output_.value_or(0)});
    if (context_)
        out.push_back(event::Context{*context_});
    context_.reset();
    // Done has to be the last event, after the calls and counts. Moving from the optional leaves
    // it engaged, so it is reset explicitly afterwards.
    out.push_back(event::Done{std::move(stop_reason_)});
    stop_reason_.reset();
    return out;
}

std::vector<StreamEvent> StreamState::fail_answer(std::string message)
{
    // Gathered tool calls, signatures and counts are not reported on failure: incomplete calls
    // must not look like finished ones.
    finished_ = true;
    std::vector<StreamEvent> out;
    out.push_back(event::Failure{std::move(message)});
    return out;
}

std::vector<StreamEvent> StreamState::early_close()
{
    if (finished_)
        return {};
    // A stop reason means the provider had finished writing and only the closing marker is
    // missing, so the answer ends normally. Without one it was cut off and becomes a failure.
    if (stop_reason_)
        return finish();
    return fail("Ответ оборвался: провайдер закрыл соединение раньше конца ответа");
}

std::vector<StreamEvent> flush_sse_event(StreamState& state, const std::optional<SseEvent>& last)
{
    // The last event may still hold text, the stop reason or the end marker, and early_close
    // decides by these.
    if (!last)
        return {};
    return state.on_sse_event(*last);
}

std::vector<StreamEvent> parse_full_response(StreamState& state, const Json& value)
{
    if (state.finished_)
        return {};
    std::vector<StreamEvent> out;
    if (state.format_ == ApiFormat::openai) {
        // The unsettled reader is used so that its events and the closing ones pass through settle
        // together at the end.
        out = state.read_openai_chunk(value);
    } else {
        const std::string* type = string_member(&value, "type");
        // Nothing has been collected yet, so the settled fail can be returned directly.
        if (type && *type == "error")
            return state.fail(interrupted(value));
        if (const Json* content = member(value, "content"); content && content->is_array()) {
            for (const Json& block : *content) {
                const std::string* kind = non_empty_string(&block, "type");
                if (!kind)
                    continue;
                if (*kind == "text") {
                    if (auto text = content_block_from_json(block))
                        out.push_back(event::Delta{std::move(text->text)});
                } else if (*kind == "thinking") {
                    if (auto text = content_block_from_json(block))
                        out.push_back(event::Reasoning{std::move(text->text)});
                    if (const std::string* signature = non_empty_string(&block, "signature"))
                        out.push_back(event::Signature{*signature});
                } else if (*kind == "tool_use") {
                    const std::string* id = string_member(&block, "id");
                    const std::string* name = string_member(&block, "name");
                    const Json* input = member(block, "input");
                    // A missing id or name becomes an empty string, and input that is not an
                    // object becomes {}, so consumers can rely on an object.
                    out.push_back(event::ToolUse{id ? *id : std::string(), name ? *name : std::string(),
                                                 input && input->is_object() ? *input : Json::object()});
                } else {
                    // Every other block type is kept whole, unlike in on_block_start, where
                    // unknown types are ignored.
                    push_server_block(out, block, *kind);
                }
            }
        }
        if (const std::string* reason = string_member(&value, "stop_reason"))
            state.stop_reason_ = *reason;
        if (const Json* usage = member(value, "usage"))
            state.anthropic_usage(*usage);
    }
    // An error found by read_openai_chunk has already ended the answer, and a second terminal
    // event must not follow.
    if (!state.finished_) {
        // Text, reasoning or a stop reason shows that the body really was an answer. JSON without
        // any of them, such as {} from a wrong address, ends in a failure.
        if (has_text_or_reasoning(out) || state.stop_reason_)
            append(out, state.close_answer());
        else
            append(out, state.fail_answer("Провайдер прислал непонятный ответ — проверьте адрес API"));
    }
    return state.settle(std::move(out));
}

std::vector<StreamEvent> parse_full_response_text(StreamState& state, std::string_view body)
{
    // With a new state, the null that stands for an unreadable body has no content and no stop
    // reason, so parse_full_response reports it as a failure instead of an empty answer.
    auto value = parse_json(body, kStreamJson);
    // A body that is not JSON, or nested too deep to read safely, is passed on as null.
    return parse_full_response(state, value ? *value : Json(nullptr));
}

}  // namespace kavra::llm
