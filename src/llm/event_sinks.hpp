#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "llm/stream_event.hpp"
#include "llm/think_splitter.hpp"

namespace kavra::llm {

class RunState;

// The event a model call hands to its sink when the provider does not answer in time.
StreamEvent no_response_event();

// Rewrites an error of the service account for the user: a refused sign-in (status 401) sets
// `sign_out` and becomes "Вход в Кавра истёк — войдите снова (внизу слева)"; any other refused
// request keeps only what follows "Провайдер ответил ошибкой {status}: ".
StreamEvent rewrite_site_error(StreamEvent event, bool& sign_out);

// Removes `suffix` from the end of `text` when the text ends with it.
void strip_suffix_in_place(std::string& text, std::string_view suffix);

// The sink of the chat command: masks the key in errors, splits reasoning, rewrites errors of
// the service account and sends each event's JSON form on the command's channel. Answers false
// at once when a send fails: the call stops and the remaining events are dropped.
class ChatEventSink {
public:
    // `send` delivers one event record ("type" first) and answers false when the channel is
    // closed.
    using Send = std::function<bool(const OrderedJson&)>;

    ChatEventSink(std::optional<std::string> key, bool service_account, Send send);

    bool operator()(StreamEvent event);

    // A done or error event was sent; when not, the command sends a closing done itself.
    bool terminal_sent() const { return terminal_sent_; }
    // The service account refused the session: sign the user out after the call.
    bool sign_out() const { return sign_out_; }

private:
    ThinkSplitter splitter_;
    std::optional<std::string> key_;
    bool service_account_;
    Send send_;
    bool terminal_sent_ = false;
    bool sign_out_ = false;
};

// The sink of one-shot text requests (chat titles, commit messages): collects the answer text,
// without reasoning, and the last error message. Never stops the call.
class ReplyTextCollector {
public:
    explicit ReplyTextCollector(std::optional<std::string> key);

    bool operator()(StreamEvent event);

    const std::string& text() const { return text_; }
    const std::optional<std::string>& error() const { return error_; }

private:
    ThinkSplitter splitter_;
    std::optional<std::string> key_;
    std::string text_;
    std::optional<std::string> error_;
};

// The sink of the agent's context compaction: collects the summary text, adds usage to the
// run's token counts under the run's lock, and keeps the stop reason and the last error; on the
// service account it rewrites its errors as the chat command does. `run` must outlive the sink.
// Never stops the call.
class CompactionCollector {
public:
    CompactionCollector(std::optional<std::string> key, RunState& run);

    bool operator()(StreamEvent event);

    const std::string& summary() const { return summary_; }
    const std::optional<std::string>& stop_reason() const { return stop_reason_; }
    const std::optional<std::string>& error() const { return error_; }
    // The service account refused the session: the caller signs the user out.
    bool sign_out() const { return sign_out_; }

private:
    ThinkSplitter splitter_;
    std::optional<std::string> key_;
    RunState& run_;
    bool sign_out_ = false;
    std::string summary_;
    std::optional<std::string> stop_reason_;
    std::optional<std::string> error_;
};

}  // namespace kavra::llm
