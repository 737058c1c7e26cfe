/*
 * Turns the stream of one model answer into message blocks, events for the host and a record of
 * the turn. apply_stream_event masks the key in failures, passes the event through the splitter
 * and hands the resulting pieces to handle, which updates the shared run state, emits the matching
 * event and notes in turn_ what the caller needs afterwards. Between pieces it may end the turn
 * early when the user has sent a steer. The two free functions work on plain block lists: one
 * extends the closing text, the other collects the sources of web searches.
 */
#include "agent/runtime/turn.hpp"

#include <set>
#include <type_traits>
#include <utility>

#include "agent/runtime/call_ids.hpp"
#include "agent/runtime/run.hpp"
#include "core/text.hpp"
#include "llm/error_texts.hpp"
#include "llm/event_sinks.hpp"

namespace kavra::agent {

namespace {

// Blocks may be arbitrary JSON, so a value that is no object, or whose "type" is missing or not a
// string, simply does not match instead of throwing.
bool is_type(const Json& block, std::string_view type)
{
    if (!block.is_object())
        return false;
    auto it = block.find("type");
    return it != block.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

}  // namespace

// Joins streamed pieces into one block: "Hel" and then "lo" give a single text block "Hello".
// After a block of another type, such as a tool call, a new text block begins, which keeps the
// order of the answer.
void append_to_last_text(std::vector<Json>& blocks, std::string_view text)
{
    if (!blocks.empty() && is_type(blocks.back(), "text")) {
        Json& last = blocks.back();
        auto it = last.find("text");
        if (it != last.end() && it->is_string()) {
            it->get_ref<std::string&>().append(text);
        } else {
            // A text block without a usable string takes the new piece as its whole text.
            last["text"] = std::string(text);
        }
        return;
    }
    blocks.push_back(Json{{"type", "text"}, {"text", std::string(text)}});
}

// Lists the pages found by web searches, in the order they first appear. A url that comes up
// again, even in a later block, is skipped, so the title of its first appearance stays. Results
// whose content is not an array, and items without a string url, are passed over.
std::vector<Json> sources_of_block(const std::vector<Json>& blocks)
{
    std::vector<Json> out;
    std::set<std::string> seen;
    for (const Json& block : blocks) {
        if (!is_type(block, "web_search_tool_result"))
            continue;
        auto content = block.find("content");
        if (content == block.end() || !content->is_array())
            continue;
        for (const Json& item : *content) {
            if (!item.is_object())
                continue;
            auto url = item.find("url");
            if (url == item.end() || !url->is_string())
                continue;
            const auto& address = url->get_ref<const std::string&>();
            if (!seen.insert(address).second)
                continue;
            auto title = item.find("title");
            // Without a string title the url stands in for it, so both fields are strings in every
            // source.
            out.push_back(Json{{"title", title != item.end() && title->is_string() ? *title : *url}, {"url", address}});
        }
    }
    return out;
}

// Keeps references to the host, the run state and the call ids, so these must outlive the
// assembler. A key of 5 characters after trimming is dropped and one of 6 is kept; trimming serves
// the count only, and the stored key stays as given.
TurnAssembler::TurnAssembler(RunHost& host, RunState& state, CallIds& call_ids, std::string chat_id,
                             std::string msg_id, std::optional<std::string> api_key, bool service)
    : host_(host)
    , state_(state)
    , call_ids_(call_ids)
    , chat_id_(std::move(chat_id))
    , msg_id_(std::move(msg_id))
    , api_key_(std::move(api_key))
    , service_(service)
{
    // The key is masked only when it is long enough not to match ordinary words; count
    // characters, as the user would.
    if (api_key_ && text::char_count(text::trim(*api_key_)) < 6)
        api_key_.reset();
}

// Returns false when the caller should stop reading the stream because a steer is waiting, and
// true otherwise.
bool TurnAssembler::apply_stream_event(llm::StreamEvent event)
{
    // Done on the event itself before it is moved into the splitter, so the text that later
    // reaches turn_.error has already been through the masking.
    if (auto* failure = std::get_if<llm::event::Failure>(&event))
        llm::mask_key(failure->message, api_key_);
    for (auto& piece : splitter_.feed(std::move(event))) {
        if (service_)
            piece = llm::rewrite_site_error(std::move(piece), turn_.sign_out);
        // The piece is handled before the check below, so a tool call that has just arrived
        // already prevents the cut.
        handle(std::move(piece));
        // A cut is safe only while the turn holds nothing that needs an answer: a tool call
        // needs its result and a server block or an error ends the turn anyway.
        if (turn_.tool_calls.empty() && !turn_.server_block && !turn_.error && host_.has_steers()) {
            turn_.steer_cut = true;
            // Pieces left over from this event are dropped, while what was handled before stays in
            // the blocks.
            return false;
        }
    }
    return true;
}

// Takes the event by value so that its strings can be moved out. The state is updated first and
// the event emitted last, because emitting moves the text away.
void TurnAssembler::handle(llm::StreamEvent event)
{
    namespace e = llm::event;
    std::visit(
        [&](auto& item) {
            using T = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<T, e::Delta>) {
                // Blank text is still stored and emitted, but it does not count as a visible
                // answer.
                if (!text::is_blank(item.text))
                    turn_.visible_text = true;
                state_.with([&](RunSnapshot& s) { append_to_last_text(s.blocks, item.text); });
                host_.emit(ev::Delta{chat_id_, msg_id_, std::move(item.text)});
            } else if constexpr (std::is_same_v<T, e::Reasoning>) {
                turn_.reasoning += item.text;
                state_.with([&](RunSnapshot& s) {
                    // A signature closes a thinking block. Reasoning that arrives after it starts
                    // a new block, so signed text is not changed.
                    if (!s.blocks.empty() && is_type(s.blocks.back(), "thinking") &&
                        !s.blocks.back().contains("signature")) {
                        Json& last = s.blocks.back();
                        auto it = last.find("thinking");
                        if (it != last.end() && it->is_string())
                            it->get_ref<std::string&>() += item.text;
                        else
                            last["thinking"] = item.text;
                    } else {
                        s.blocks.push_back(Json{{"type", "thinking"}, {"thinking", item.text}});
                    }
                });
                host_.emit(ev::Reasoning{chat_id_, msg_id_, std::move(item.text)});
            } else if constexpr (std::is_same_v<T, e::Recast>) {
                // Moves text that was already streamed as answer into a thinking block. With
                // "Done. Let me check" at the end and "Let me check" recast, the text block keeps
                // "Done. " and a thinking block follows it. The blocks stay as they are unless the
                // last one is text that ends with exactly this piece.
                state_.with([&](RunSnapshot& s) {
                    if (s.blocks.empty() || !is_type(s.blocks.back(), "text"))
                        return;
                    auto it = s.blocks.back().find("text");
                    if (it == s.blocks.back().end() || !it->is_string())
                        return;
                    auto& text = it->get_ref<std::string&>();
                    // The length is compared first, since the subtraction after it would wrap
                    // around for a text shorter than the piece.
                    if (text.size() < item.text.size() || text.compare(text.size() - item.text.size(), item.text.size(), item.text) != 0)
                        return;
                    text.resize(text.size() - item.text.size());
                    // A remainder of nothing but whitespace is removed with its block. The
                    // reference `text` is dead after pop_back and may not be used below.
                    if (text::is_blank(text))
                        s.blocks.pop_back();
                    s.blocks.push_back(Json{{"type", "thinking"}, {"thinking", item.text}});
                });
                host_.emit(ev::Recast{chat_id_, msg_id_, std::move(item.text)});
            } else if constexpr (std::is_same_v<T, e::Signature>) {
                state_.with([&](RunSnapshot& s) {
                    // Searches from the end, so the newest thinking block gets the signature even
                    // when other blocks follow it. The decrement inside the condition lets the
                    // unsigned index reach 0 and stop: 3 blocks are visited as 2, 1, 0. Without a
                    // thinking block the signature is dropped.
                    for (std::size_t i = s.blocks.size(); i-- > 0;) {
                        if (is_type(s.blocks[i], "thinking")) {
                            edit_block(s, i)["signature"] = item.signature;
                            return;
                        }
                    }
                });
            } else if constexpr (std::is_same_v<T, e::ToolUse>) {
                // Servers that number the calls of each answer afresh, or send no id, would
                // give two calls of the chat one id: its step row, its question and its result
                // would be taken for the other's.
                item.id = call_ids_.claim(item.id);
                // Built after the id was claimed, so the stored block, the emitted block and the
                // recorded call carry the same id. The fields are copied here because the call
                // below takes the originals.
                Json block{{"type", "tool_use"}, {"id", item.id}, {"name", item.name}, {"input", item.input}};
                state_.with([&](RunSnapshot& s) { s.blocks.push_back(block); });
                host_.emit(ev::Block{chat_id_, msg_id_, std::move(block)});
                turn_.tool_calls.push_back(TurnToolCall{std::move(item.id), std::move(item.name), std::move(item.input)});
            } else if constexpr (std::is_same_v<T, e::Server>) {
                // Not added to tool_calls, but the flag blocks a steer cut from here on.
                turn_.server_block = true;
                state_.with([&](RunSnapshot& s) { s.blocks.push_back(item.block); });
                host_.emit(ev::Block{chat_id_, msg_id_, std::move(item.block)});
            } else if constexpr (std::is_same_v<T, e::Sources>) {
                // The sources of a message come from its search-result blocks.
            } else if constexpr (std::is_same_v<T, e::Usage>) {
                // Input and output add up over the run, while the context is replaced by the
                // latest request. From totals of 100 and 20, an event with 50 and 10 gives 150 and
                // 30 and a context of 60.
                ev::Usage usage{chat_id_, msg_id_, 0, 0, 0};
                state_.with([&](RunSnapshot& s) {
                    s.input += item.input;
                    s.output += item.output;
                    s.context = item.input + item.output;
                    usage.input = s.input;
                    usage.output = s.output;
                    usage.context = s.context;
                });
                host_.emit(std::move(usage));
            } else if constexpr (std::is_same_v<T, e::Context>) {
                // Only the context size changes here; the totals are sent along unchanged, since
                // the event carries all three numbers.
                ev::Usage usage{chat_id_, msg_id_, 0, 0, 0};
                state_.with([&](RunSnapshot& s) {
                    s.context = item.tokens;
                    usage.input = s.input;
                    usage.output = s.output;
                    usage.context = s.context;
                });
                host_.emit(std::move(usage));
            } else if constexpr (std::is_same_v<T, e::Done>) {
                turn_.stop_reason = std::move(item.stop_reason);
            } else if constexpr (std::is_same_v<T, e::Failure>) {
                // Only recorded, with no event emitted from here. Once it is set, a steer no
                // longer cuts the turn.
                turn_.error = std::move(item.message);
            }
        },
        event);
}

}  // namespace kavra::agent
