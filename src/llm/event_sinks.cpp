/*
 * Receives the events of a model call and either forwards them to the chat channel or collects
 * them. Each sink first masks the key in an error, then passes the event through its
 * ThinkSplitter, which can give back several events, and handles those in order. Errors of the
 * service account are reworded after that, in the chat and compaction sinks. Collected results and
 * flags are not reset, so one sink serves one call.
 */
#include "llm/event_sinks.hpp"

#include "llm/error_texts.hpp"
#include "llm/run_state.hpp"

namespace kavra::llm {

namespace {

// Must match the start of status_text; its trailing space puts the search for ": " at the status
// number.
constexpr std::string_view kRefused = "Провайдер ответил ошибкой ";

void hide_key(StreamEvent& event, const std::optional<std::string>& key)
{
    if (auto* failure = std::get_if<event::Failure>(&event))
        mask_key(failure->message, key);
}

}  // namespace

StreamEvent no_response_event()
{
    return event::Failure{"Провайдер не отвечает"};
}

StreamEvent rewrite_site_error(StreamEvent event, bool& sign_out)
{
    auto* failure = std::get_if<event::Failure>(&event);
    if (!failure)
        return event;
    std::string& message = failure->message;
    // Tested before the general prefix, which a 401 also begins with.
    if (message.starts_with("Провайдер ответил ошибкой 401")) {
        sign_out = true;
        message = "Вход в Кавра истёк — войдите снова (внизу слева)";
    } else if (message.starts_with(kRefused)) {
        // The first ": " after the status ends the prefix, so "… 402: a: b" becomes "a: b" and
        // later colons survive.
        const std::size_t colon = message.find(": ", kRefused.size());
        if (colon != std::string::npos)
            message.erase(0, colon + 2);
    }
    return event;
}

void strip_suffix_in_place(std::string& text, std::string_view suffix)
{
    if (std::string_view(text).ends_with(suffix))
        text.resize(text.size() - suffix.size());
}

ChatEventSink::ChatEventSink(std::optional<std::string> key, bool service_account, Send send)
    : key_(std::move(key))
    , service_account_(service_account)
    , send_(std::move(send))
{
}

bool ChatEventSink::operator()(StreamEvent event)
{
    hide_key(event, key_);
    for (StreamEvent& e : splitter_.feed(std::move(event))) {
        if (service_account_)
            e = rewrite_site_error(std::move(e), sign_out_);
        // Set before sending, so it holds even when delivery of the final event fails.
        if (is_terminal(e))
            terminal_sent_ = true;
        if (!send_ || !send_(serialize_stream_event(e)))
            return false;
    }
    return true;
}

ReplyTextCollector::ReplyTextCollector(std::optional<std::string> key)
    : key_(std::move(key))
{
}

bool ReplyTextCollector::operator()(StreamEvent event)
{
    hide_key(event, key_);
    for (StreamEvent& e : splitter_.feed(std::move(event))) {
        // Recast takes back text that earlier deltas added: "abc" with a recast of "bc" leaves
        // "a".
        if (auto* delta = std::get_if<event::Delta>(&e))
            text_ += delta->text;
        else if (auto* recast = std::get_if<event::Recast>(&e))
            strip_suffix_in_place(text_, recast->text);
        else if (auto* failure = std::get_if<event::Failure>(&e))
            error_ = std::move(failure->message);
    }
    return true;
}

CompactionCollector::CompactionCollector(std::optional<std::string> key, RunState& run)
    : key_(std::move(key))
    , run_(run)
{
}

bool CompactionCollector::operator()(StreamEvent event)
{
    hide_key(event, key_);
    for (StreamEvent& e : splitter_.feed(std::move(event))) {
        // Asked of the run for each event, unlike the chat sink's fixed flag.
        if (run_.uses_service_account())
            e = rewrite_site_error(std::move(e), sign_out_);
        if (auto* delta = std::get_if<event::Delta>(&e))
            summary_ += delta->text;
        else if (auto* recast = std::get_if<event::Recast>(&e))
            strip_suffix_in_place(summary_, recast->text);
        else if (auto* usage = std::get_if<event::Usage>(&e))
            run_.add_tokens(usage->input, usage->output);
        else if (auto* done = std::get_if<event::Done>(&e))
            stop_reason_ = done->stop_reason;
        else if (auto* failure = std::get_if<event::Failure>(&e))
            error_ = std::move(failure->message);
    }
    return true;
}

}  // namespace kavra::llm
