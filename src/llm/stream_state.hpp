#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/sse_decoder.hpp"
#include "llm/api_format.hpp"
#include "llm/stream_event.hpp"

namespace kavra::llm {

// A content block being assembled from pieces of the answer.
struct OpenBlock {
    std::string kind;  // "tool_use", "server_tool_use" or "thinking"
    std::string id;
    std::string name;
    std::string input_text;  // the tool input's JSON text as it arrives
    std::string signature;
    std::optional<Json> start_input;  // the input given whole at the block's start
};

// Reads one model answer, streamed or whole, in either wire format, into stream events.
// One per model call, owned by the task that reads the answer; not thread-safe.
//
// No text is dropped: data that cannot be read ends the answer with an error rather than being
// passed over, and a \u escape of half a surrogate pair (which a server that slices UTF-16 text
// writes at the end of one piece) is joined with the other half from the next piece of the same
// text; a half that gets no partner becomes U+FFFD.
//
// Calling order: for a whole JSON reply call `parse_full_response` once. For a stream, pass
// every event of the `SseDecoder` to `on_sse_event` until `finished()`, then at the end of the
// body `flush_sse_event` with what `SseDecoder::finish` gave, then `early_close`. An answer
// read to its end thus gives exactly one done or error event, and it is the last one.
class StreamState {
public:
    explicit StreamState(ApiFormat format);

    std::vector<StreamEvent> on_sse_event(const SseEvent& event);
    // One OpenAI chunk, or a whole OpenAI reply.
    std::vector<StreamEvent> on_openai_chunk(const Json& value);
    // Closes a stream whose body ended: done when a stop reason is known, else the error
    // "Ответ оборвался: провайдер закрыл соединение раньше конца ответа".
    std::vector<StreamEvent> early_close();
    // Reports the tool calls and open blocks, usage, context and done, and ends the answer.
    std::vector<StreamEvent> finish();
    // Ends the answer with one error event.
    std::vector<StreamEvent> fail(std::string message);

    bool finished() const { return finished_; }
    ApiFormat format() const { return format_; }

private:
    friend std::vector<StreamEvent> parse_full_response(StreamState& state, const Json& value);

    // The readers proper; what they give goes through `settle` on its way out.
    std::vector<StreamEvent> read_sse_event(const SseEvent& event);
    std::vector<StreamEvent> read_openai_chunk(const Json& value);
    std::vector<StreamEvent> close_answer();
    std::vector<StreamEvent> fail_answer(std::string message);
    // Joins surrogate halves in the events' texts, holding back a high half at the end of an
    // answer or reasoning text until the next piece of that text comes.
    std::vector<StreamEvent> settle(std::vector<StreamEvent> events);
    void release_half(std::vector<StreamEvent>& out);

    std::vector<StreamEvent> on_anthropic_event(const Json& value, const std::optional<std::string>& name);
    std::vector<StreamEvent> on_block_start(std::uint64_t index, const Json& block);
    std::vector<StreamEvent> on_block_delta(std::uint64_t index, const Json& delta);
    void anthropic_usage(const Json& usage);
    void openai_usage(const Json& usage);

    ApiFormat format_;
    std::optional<std::uint64_t> input_;
    std::optional<std::uint64_t> output_;
    std::optional<std::uint64_t> context_;
    std::optional<std::string> stop_reason_;
    std::map<std::uint64_t, OpenBlock> open_blocks_;  // by Anthropic content-block index
    // By OpenAI tool-call index: a map, so a huge index costs one entry and nothing more.
    std::map<std::uint64_t, OpenBlock> tool_calls_;
    bool finished_ = false;
    // A high surrogate half that ended the last answer (or reasoning) text, as read (WTF-8).
    std::string held_half_;
    bool held_half_reasoning_ = false;
};

// The events of the last block that `SseDecoder::finish` returned (none for none).
std::vector<StreamEvent> flush_sse_event(StreamState& state, const std::optional<SseEvent>& last);

// All events of a whole reply. `value` is null when the body was not JSON; such a reply, and
// one without content and stop reason, ends with "Провайдер прислал непонятный ответ —
// проверьте адрес API".
std::vector<StreamEvent> parse_full_response(StreamState& state, const Json& value);
// The same for the body's text, read with the depth-limited JSON reader.
std::vector<StreamEvent> parse_full_response_text(StreamState& state, std::string_view body);

// The tool input of a block: its trimmed input text when that is a JSON object; for other
// text {"__invalid_json": text cut to 2000 characters}; with no text, the start input when it
// is an object, else {}.
Json parse_tool_input(const OpenBlock& block);

}  // namespace kavra::llm
