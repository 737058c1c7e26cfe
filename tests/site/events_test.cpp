/*
 * Follows a message's event stream from a scripted site through the `api_events` command to a
 * front-end channel. The command returns only when the stream is over: with null after a `done`
 * event, a close or a newer stream for the same message, and with an error text when it gives up.
 * In between it reconnects by itself, and `RetryWaits` records the length of each pause. Tests
 * therefore check four things together: the answer, the texts sent to the channel, the requests
 * the site saw and the recorded waits.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "site/api.hpp"
#include "site/events.hpp"
#include "site/fake_site.hpp"
#include "site/site_desktop.hpp"
#include "support/oversize_reply.hpp"
#include "support/scripted_http_server.hpp"
#include "support/temp_dir.hpp"

namespace kavra::site {
namespace {

using std::chrono::milliseconds;
using test::ScriptedReply;

const std::string events_path = "/api/messages/m1/events";

// The blank line ends the event; without it a reader of server-sent events would go on collecting
// data.
std::string sse_data(const std::string& json) { return "data: " + json + "\n\n"; }

// A stream whose body ends properly after these chunks.
ScriptedReply stream(std::vector<std::string> pieces) { return ScriptedReply::sse(std::move(pieces)); }

// A stream that sends these chunks and then stays open and silent.
ScriptedReply hanging_stream(std::vector<std::string> pieces)
{
    ScriptedReply reply = ScriptedReply::sse(std::move(pieces));
    reply.after = ScriptedReply::After::hang;
    return reply;
}

const std::string done_event = sse_data(R"({"type":"done","data":{"status":"done"}})");

// `site_`, `waits_` and `tweak_` are shared by all desktops that one test opens, so the waits of
// several desktops add up in one list.
class EventStreamTest : public ::testing::Test {
protected:
    std::unique_ptr<test::FakeDesktop> open(bool signed_in = true, std::string address = {})
    {
        Timing timing = test::site_test_timing(waits_);
        // Applied once per desktop, while it is being made; a later change of `tweak_` affects
        // only desktops opened after it.
        if (tweak_)
            tweak_(timing);
        return std::make_unique<test::FakeDesktop>(
            test::site_desktop_options(address.empty() ? site_.address() : address, signed_in, timing));
    }

    static Json args(const std::string& id, const std::string& channel)
    {
        return Json{{"messageId", id}, {"onEvent", test::FakeDesktop::channel(channel)}};
    }

    std::vector<milliseconds> waits() { return waits_->all(); }

    test::FakeSite site_;
    std::shared_ptr<test::RetryWaits> waits_ = std::make_shared<test::RetryWaits>();
    std::function<void(Timing&)> tweak_;
};

TEST_F(EventStreamTest, DoneEndsTheStreamMidChunk)
{
    // All four events travel in one chunk, so the code must stop inside data it has already
    // received: three texts reach the channel, and the status after `done` does not.
    site_.answer(events_path, stream({sse_data(R"({"type":"status","data":"рисую"})")
                                      + sse_data(R"({"type":"snapshot","data":{"status":"50%"}})") + done_event
                                      + sse_data(R"({"type":"status","data":"после"})")}));
    auto desktop = open();
    auto answer = desktop->invoke("api_events", args("m1", "ev"));
    ASSERT_TRUE(answer.result) << answer.error.value_or("");
    EXPECT_TRUE(answer.result->is_null());
    auto sent = desktop->channel_texts("ev");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], R"({"type":"status","data":"рисую"})");
    EXPECT_EQ(sent[2], R"({"type":"done","data":{"status":"done"}})");
    auto requests = site_.requests_for(events_path);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("accept"), "text/event-stream");
    EXPECT_EQ(requests[0].header("cookie"), "oxq_session=" + test::site_test_token);
    EXPECT_TRUE(requests[0].header("origin").empty());
    // A finished stream must also leave the registry, or it would be taken for one still running.
    EXPECT_EQ(desktop->app().state<Api>().event_streams().count(), 0u);
}

TEST_F(EventStreamTest, RetryWaitsGrowAndDataResetsThem)
{
    const std::string status = sse_data(R"({"type":"status","data":"x"})");
    // Two streams without data give waits of 2 and 4 ms. The third delivers a status, which sets
    // the count back, so the next wait is 2 ms again. The fourth brings `done` and needs no wait.
    site_.answer_each(events_path, {stream({}), stream({}), stream({status}), stream({done_event})});
    auto desktop = open();
    auto answer = desktop->invoke("api_events", args("m1", "ev"));
    ASSERT_TRUE(answer.result) << answer.error.value_or("");
    EXPECT_EQ(waits(), (std::vector<milliseconds>{milliseconds(2), milliseconds(4), milliseconds(2)}));
    EXPECT_EQ(desktop->channel_texts("ev").size(), 2u);
}

TEST_F(EventStreamTest, StatusesAndBadDataDecideTheEnd)
{
    // `sent` counts the texts that reached the channel and `requests` the connections made. The
    // last scripted reply repeats, so an unwanted retry raises `requests` above the expected
    // number.
    struct Case {
        const char* name;
        std::vector<ScriptedReply> replies;
        std::optional<std::string> error;
        std::size_t sent;
        std::size_t requests;
        bool signed_out;
    };
    test::TempDir dir;
    std::vector<Case> cases = {
        {"503 is retried", {ScriptedReply::json(503, "{}"), stream({done_event})}, std::nullopt, 1, 2, false},
        {"302 is retried", {ScriptedReply::json(302, "{}"), stream({done_event})}, std::nullopt, 1, 2, false},
        {"404 ends with the site's text", {ScriptedReply::json(404, R"({"error":"нет сообщения"})")},
         "нет сообщения", 0, 1, false},
        {"400 without JSON", {ScriptedReply::text(400, "<html>")}, "сайт ответил ошибкой 400", 0, 1, false},
        {"401 signs out", {ScriptedReply::json(401, "{}")}, "нужно войти", 0, 1, true},
        {"an error body past its cap is not read for its text",
         {test::padded_json_reply(dir / "error.json", R"("error":"нет сообщения")", stream_error_body_cap_bytes + 1,
                                  404)},
         "сайт ответил ошибкой 404", 0, 1, false},
        {"plain text data is skipped", {stream({"data: hello\n\n", done_event})}, std::nullopt, 1, 1, false},
        {"a cut body is reopened",
         {[] {
              // One whole event and the start of another come before the cut. The unfinished one
              // is dropped, so the channel gets two texts: this status and the `done` of the
              // second connection.
              ScriptedReply cut = stream({"data: {\"type\":\"status\"}\n\ndata: {\"half"});
              cut.after = ScriptedReply::After::cut;
              return cut;
          }(),
          stream({done_event})},
         std::nullopt, 2, 2, false},
    };
    for (auto& row : cases) {
        SCOPED_TRACE(row.name);
        // A new site for each row, so its requests are counted from zero.
        test::FakeSite site;
        site.answer_each(events_path, row.replies);
        auto desktop = open(true, site.address());
        auto answer = desktop->invoke("api_events", args("m1", "ev"));
        if (row.error) {
            EXPECT_EQ(answer.error.value_or("(ok)"), *row.error);
        } else {
            ASSERT_TRUE(answer.result) << answer.error.value_or("");
            EXPECT_TRUE(answer.result->is_null());
        }
        EXPECT_EQ(desktop->channel_texts("ev").size(), row.sent);
        EXPECT_EQ(site.requests_for(events_path).size(), row.requests);
        // Only the 401 row ends the session, and the front end hears of it through exactly one
        // `auth:changed` event.
        EXPECT_EQ(test::session_token(*desktop).has_value(), !row.signed_out);
        EXPECT_EQ(desktop->payloads("auth:changed").size(), row.signed_out ? 1u : 0u);
    }
}

TEST_F(EventStreamTest, GivesUpAfterTheFortyFirstFailedConnection)
{
    // Held for the whole test: a port only noted as closed may be taken by a parallel test's server.
    test::RefusingPort refusing;
    auto desktop = open(true, "http://127.0.0.1:" + std::to_string(refusing.port()) + "/");
    auto answer = desktop->invoke("api_events", args("m1", "ev"));
    EXPECT_EQ(answer.error.value_or("(ok)"), "нет связи с сайтом");
    auto seen = waits();
    // There is a wait between attempts but none after the last, so 41 connections leave 40 waits.
    // They grow by 2 ms each: the seventh is 14 ms, and the eighth would be 16 but is held at 15,
    // as are the rest.
    ASSERT_EQ(seen.size(), 40u);
    EXPECT_EQ(seen[6], milliseconds(14));
    EXPECT_EQ(seen[7], milliseconds(15));
    EXPECT_EQ(seen.back(), milliseconds(15));
}

TEST_F(EventStreamTest, RefusesWithoutASignIn)
{
    auto desktop = open(false);
    auto answer = desktop->invoke("api_events", args("m1", "ev"));
    EXPECT_EQ(answer.error.value_or("(ok)"), "не выполнен вход");
    // The refusal comes before any connection, so the site sees no request at all.
    EXPECT_TRUE(site_.server.requests().empty());
}

TEST_F(EventStreamTest, EncodesTheIdAsOneSegment)
{
    // Left as it is, the slash in the id would split it into two path segments and the request
    // would miss this answer.
    site_.answer("/api/messages/a%2F%D0%B1/events", stream({done_event}));
    auto desktop = open();
    auto answer = desktop->invoke("api_events", args("a/б", "ev"));
    ASSERT_TRUE(answer.result) << answer.error.value_or("");
    EXPECT_EQ(site_.requests_for("/api/messages/a%2F%D0%B1/events").size(), 1u);
    // Punctuation that URLs usually leave alone, such as `-` and `~`, is encoded here too.
    EXPECT_EQ(encode_message_id("a-b_c.d~"), "a%2Db%5Fc%2Ed%7E");
}

TEST_F(EventStreamTest, NewestStreamWinsAndCloseStopsIt)
{
    // The stream stays open after its first event, so each call can end only through a newer
    // stream or a close.
    site_.answer(events_path, hanging_stream({sse_data(R"({"type":"status","data":"x"})")}));
    auto desktop = open();
    auto first = desktop->start("api_events", args("m1", "one"));
    // Data on the channel proves that the first stream is running before the second one starts to
    // replace it.
    ASSERT_TRUE(desktop->wait_channel("one"));
    auto second = desktop->start("api_events", args("m1", "two"));
    auto first_answer = desktop->wait(first);
    ASSERT_TRUE(first_answer.result) << first_answer.error.value_or("");
    // Being replaced is a normal end for the older call: it gets null, not an error.
    EXPECT_TRUE(first_answer.result->is_null());
    ASSERT_TRUE(desktop->wait_channel("two"));
    // The first call's clean-up left the second stream registered.
    EXPECT_EQ(desktop->app().state<Api>().event_streams().count(), 1u);

    auto closed = desktop->invoke("api_events_close", Json{{"messageId", "m1"}});
    ASSERT_TRUE(closed.result);
    EXPECT_TRUE(closed.result->is_null());
    auto second_answer = desktop->wait(second);
    ASSERT_TRUE(second_answer.result) << second_answer.error.value_or("");
    EXPECT_TRUE(second_answer.result->is_null());
    EXPECT_EQ(desktop->app().state<Api>().event_streams().count(), 0u);
    // Neither the replacement nor the close was treated as a lost connection, so no retry was
    // scheduled.
    EXPECT_TRUE(waits().empty());

    // Closing a message that has no stream also succeeds, so a caller need not know whether one is
    // still running.
    auto unknown = desktop->invoke("api_events_close", Json{{"messageId", "nobody"}});
    ASSERT_TRUE(unknown.result);
    EXPECT_TRUE(unknown.result->is_null());
}

TEST_F(EventStreamTest, SilenceReconnectsAndAHugeEventEnds)
{
    // The limit is shortened so that the silent first stream is given up quickly; the second
    // connection then brings `done` after a single wait.
    tweak_ = [](Timing& timing) { timing.site_stream_silence = milliseconds(100); };
    site_.answer_each(events_path, {hanging_stream({}), stream({done_event})});
    auto desktop = open();
    auto answer = desktop->invoke("api_events", args("m1", "ev"));
    ASSERT_TRUE(answer.result) << answer.error.value_or("");
    EXPECT_EQ(site_.requests_for(events_path).size(), 2u);
    EXPECT_EQ(waits().size(), 1u);

    // Back to the usual timing, so that a pause while the large body is being sent is not taken
    // for silence.
    tweak_ = nullptr;
    test::FakeSite huge;
    // A single event of 20 MiB. It ends the call with an error of its own and is not skipped like
    // data that is merely malformed.
    huge.answer(events_path, stream({"data: \"" + std::string(20u << 20, 'x') + "\"\n\n"}));
    auto other = open(true, huge.address());
    auto refused = other->invoke("api_events", args("m1", "ev"));
    EXPECT_EQ(refused.error.value_or("(ok)"), "сайт прислал слишком большое событие");
}

}  // namespace
}  // namespace kavra::site
