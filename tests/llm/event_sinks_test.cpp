/*
 * Feeds hand-made stream events to the three consumers of a model's reply and checks what each one
 * keeps or passes on. The chat sink turns events into JSON messages and hands them to a send
 * callback, whose false result stops it; the reply and compaction collectors gather the answer
 * text, and the latter also reports token use to the run state. All three mask the key in
 * failures. FakeRunState and RecordingChannel hold the counters and messages that the tests read
 * back.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "llm/event_sinks.hpp"
#include "llm/run_state.hpp"

namespace kavra::llm {
namespace {

// Adds up the reported tokens and counts the calls, so a test can tell two updates from one
// combined update. The lock covers only add_tokens; tests read the public counters directly, once
// the collector's calls have returned.
class FakeRunState : public RunState {
public:
    explicit FakeRunState(bool service_account)
        : service_account_(service_account)
    {
    }
    void add_tokens(std::uint64_t input, std::uint64_t output) override
    {
        std::lock_guard lock(mutex_);
        input_ += input;
        output_ += output;
        ++locked_updates_;
    }
    bool uses_service_account() const override { return service_account_; }

    std::uint64_t input_ = 0;
    std::uint64_t output_ = 0;
    int locked_updates_ = 0;

private:
    std::mutex mutex_;
    bool service_account_;
};

// Records what the chat sink sends; refuses every send from `fail_from` on.
struct RecordingChannel {
    std::vector<std::string> sent;
    std::size_t fail_from = SIZE_MAX;
    std::size_t attempts = 0;

    ChatEventSink::Send send()
    {
        // The callback captures this, so the channel must outlive the sink and stay where it is;
        // the tests declare it before the sink.
        return [this](const OrderedJson& message) {
            // Refused sends are counted as well, which lets a test prove that nothing was tried
            // after a refusal. With fail_from at 0 even the first send fails.
            if (attempts++ >= fail_from)
                return false;
            sent.push_back(dump_compact(message));
            return true;
        };
    }
};

// The spaces are deliberate: the failure text holds the key without them, so masking works only if
// the key is trimmed first.
const std::string kKey = " sk-test-123456 ";

TEST(EventSinks, MaskTheKeyInEveryErrorEvent)
{
    // The key appears twice, so masking only the first occurrence would fail.
    const event::Failure failure{"Провайдер ответил ошибкой 400: bad sk-test-123456 and sk-test-123456"};

    RecordingChannel channel;
    ChatEventSink chat(kKey, false, channel.send());
    EXPECT_TRUE(chat(failure));
    ASSERT_EQ(channel.sent.size(), 1u);
    EXPECT_EQ(channel.sent[0], R"({"type":"error","message":"Провайдер ответил ошибкой 400: bad *** and ***"})");
    // A failure ends the stream for the chat just as a done event does.
    EXPECT_TRUE(chat.terminal_sent());

    ReplyTextCollector reply(kKey);
    reply(failure);
    EXPECT_EQ(reply.error(), "Провайдер ответил ошибкой 400: bad *** and ***");

    FakeRunState run(false);
    CompactionCollector compaction(kKey, run);
    compaction(failure);
    EXPECT_EQ(compaction.error(), "Провайдер ответил ошибкой 400: bad *** and ***");

    // Five bytes is below the masking limit, so this key stays readable.
    ReplyTextCollector short_key(std::string("12345"));
    short_key(event::Failure{"key 12345"});
    EXPECT_EQ(short_key.error(), "key 12345");
}

TEST(EventSinks, RewriteServiceAccountErrors)
{
    struct Row {
        const char* name;
        bool service_account;
        std::string message;
        std::string expected;
        bool sign_out;
    };
    // For the service account the status prefix is cut off: "ошибкой 429: a: b" leaves "a: b",
    // because the cut is at the first colon only. Status 401 instead becomes a request to sign in
    // again and sets sign_out. Text without the prefix, and failures of other providers, pass
    // unchanged.
    const Row rows[] = {
        {"refused session", true, "Провайдер ответил ошибкой 401: x", "Вход в Кавра истёк — войдите снова (внизу слева)", true},
        {"other refusal keeps its phrase", true, "Провайдер ответил ошибкой 500: сбой на стороне провайдера", "сбой на стороне провайдера", false},
        {"first colon after the prefix", true, "Провайдер ответил ошибкой 429: a: b", "a: b", false},
        {"other errors unchanged", true, "Провайдер не отвечает", "Провайдер не отвечает", false},
        {"own providers unchanged", false, "Провайдер ответил ошибкой 401: x", "Провайдер ответил ошибкой 401: x", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingChannel channel;
        ChatEventSink chat(std::nullopt, row.service_account, channel.send());
        EXPECT_TRUE(chat(event::Failure{row.message}));
        ASSERT_EQ(channel.sent.size(), 1u);
        // The JSON is joined by hand without escaping, so expected texts must not contain quotes
        // or backslashes.
        EXPECT_EQ(channel.sent[0], R"({"type":"error","message":")" + row.expected + "\"}");
        EXPECT_EQ(chat.sign_out(), row.sign_out);
    }
}

TEST(EventSinks, ChatSinkStopsAtTheFirstFailedSend)
{
    RecordingChannel channel;
    channel.fail_from = 0;
    ChatEventSink chat(std::nullopt, false, channel.send());
    EXPECT_TRUE(chat(event::Delta{"<"}));  // held back: nothing sent yet
    EXPECT_FALSE(chat(event::Done{"end_turn"}));
    EXPECT_EQ(channel.attempts, 1u);  // the done event after the flushed "<" is dropped
    // Only a terminal message that was accepted counts, and here none got through.
    EXPECT_FALSE(chat.terminal_sent());

    RecordingChannel open;
    ChatEventSink ok(std::nullopt, false, open.send());
    EXPECT_TRUE(ok(event::Delta{"hi"}));
    EXPECT_FALSE(ok.terminal_sent());
    // A missing stop reason is sent as null; the member is not left out.
    EXPECT_TRUE(ok(event::Done{std::nullopt}));
    EXPECT_TRUE(ok.terminal_sent());
    EXPECT_EQ(open.sent, (std::vector<std::string>{R"({"type":"delta","text":"hi"})", R"({"type":"done","stopReason":null})"}));
}

TEST(EventSinks, ReplyCollectorKeepsOnlyTheAnswer)
{
    ReplyTextCollector reply(std::nullopt);
    // A closing tag turns all text before it into thinking, even with no opening tag and across
    // events: "thinking aloud" is dropped and "Title" remains. Reasoning events never reach the
    // text.
    for (StreamEvent e : std::vector<StreamEvent>{event::Reasoning{"provider thought"}, event::Delta{"thinking aloud"},
                                                  event::Delta{"</think>Title"}, event::Usage{1, 1}, event::Done{"end_turn"}})
        EXPECT_TRUE(reply(std::move(e)));
    EXPECT_EQ(reply.text(), "Title");
    EXPECT_FALSE(reply.error().has_value());
}

TEST(EventSinks, CompactionCollectsSummaryAndUsage)
{
    // The service account matters only for the failure at the end, whose prefix is then removed.
    FakeRunState run(true);
    CompactionCollector compaction(std::nullopt, run);
    for (StreamEvent e : std::vector<StreamEvent>{event::Delta{"draft"}, event::Delta{"</think>Summary"}, event::Usage{10, 3},
                                                  event::Usage{5, 2}, event::Done{"end_turn"}})
        compaction(std::move(e));
    EXPECT_EQ(compaction.summary(), "Summary");
    EXPECT_EQ(compaction.stop_reason(), "end_turn");
    // Each usage event is added as it comes: 10 + 5 input and 3 + 2 output, in two updates.
    EXPECT_EQ(run.input_, 15u);
    EXPECT_EQ(run.output_, 5u);
    EXPECT_EQ(run.locked_updates_, 2);

    compaction(event::Failure{"Провайдер ответил ошибкой 502: bad gateway"});
    EXPECT_EQ(compaction.error(), "bad gateway");
}

TEST(EventSinks, SmallHelpers)
{
    EXPECT_EQ(stream_event_text(no_response_event()), R"({"type":"error","message":"Провайдер не отвечает"})");
    std::string text = "answer abc";
    strip_suffix_in_place(text, "abc");
    EXPECT_EQ(text, "answer ");
    // A suffix that doesn't match leaves the text untouched.
    strip_suffix_in_place(text, "zzz");
    EXPECT_EQ(text, "answer ");
}

}  // namespace
}  // namespace kavra::llm
