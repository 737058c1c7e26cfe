/*
 * Checks how TurnAssembler folds the stream events of one model answer into the run's block list,
 * the messages sent to the host and the record that turn() returns. The TurnAssembly tests build a
 * fresh host, RunState and CallIds, pass events to apply_stream_event in order, then compare the
 * state snapshot, host.events and turn(). The blocks live in RunState, not in the assembler, so a
 * test can put in earlier blocks first. The last test calls the free helpers append_to_last_text
 * and sources_of_block on plain block lists, without a turn.
 */
#include "agent/runtime/turn.hpp"

#include <gtest/gtest.h>

#include "agent/runtime/call_ids.hpp"
#include "loop_fakes.hpp"

namespace kavra::agent {
namespace {

using namespace llm::event;
using test::RecordingHost;

// One case of the folding table: blocks_before seeds the run, the events go in one by one, and the
// last three fields are what must be found afterwards.
struct TurnRow {
    const char* name;
    const char* blocks_before;  // JSON array
    std::vector<llm::StreamEvent> events;
    const char* blocks_after;   // JSON array
    // Compared as exact text, so the order of the fields counts here, unlike in blocks_after,
    // which is parsed first.
    std::vector<std::string> emitted;  // every event text, in order
    // Text made of white space alone does not count: the row with " \n" stores and emits its delta
    // but leaves this false.
    bool visible_text = false;
};

TEST(TurnAssembly, FoldsEventsIntoBlocks)
{
    // In the usage row input goes 100, then 100 + 150 = 250, and output 20, then 50, while context
    // is taken from the newest call alone: 100 + 20 = 120, then 150 + 30 = 180, until Context sets
    // it to 500. In the row that recasts the end, " мысль" is cut off the tail of "Ответ. мысль"
    // with its leading space, which leaves "Ответ." as text and moves the rest to a thinking
    // block.
    const TurnRow rows[] = {
        {"first delta continues the text of an earlier call",
         R"([{"type":"text","text":"Раз"}])",
         {Delta{" два"}},
         R"([{"type":"text","text":"Раз два"}])",
         {R"({"type":"delta","chatId":"c1","msgId":"m1","text":" два"})"},
         true},
        {"delta after a tool result starts a new text block",
         R"([{"type":"tool_result","tool_use_id":"t","content":"ok"}])",
         {Delta{"A"}},
         R"([{"type":"tool_result","tool_use_id":"t","content":"ok"},{"type":"text","text":"A"}])",
         {R"({"type":"delta","chatId":"c1","msgId":"m1","text":"A"})"},
         true},
        {"blank delta is kept but is no visible text",
         "[]",
         {Delta{" \n"}, Done{}},
         R"([{"type":"text","text":" \n"}])",
         {R"({"type":"delta","chatId":"c1","msgId":"m1","text":" \n"})"},
         false},
        {"two reasoning events make one thinking block; a signature closes it",
         "[]",
         {Reasoning{"a"}, Reasoning{"b"}, Signature{"sig"}, Reasoning{"c"}},
         R"([{"type":"thinking","thinking":"ab","signature":"sig"},{"type":"thinking","thinking":"c"}])",
         {R"({"type":"reasoning","chatId":"c1","msgId":"m1","text":"a"})",
          R"({"type":"reasoning","chatId":"c1","msgId":"m1","text":"b"})",
          R"({"type":"reasoning","chatId":"c1","msgId":"m1","text":"c"})"},
         false},
        {"recast of the whole text block replaces it by thinking",
         R"([{"type":"text","text":"думаю"}])",
         {Recast{"думаю"}},
         R"([{"type":"thinking","thinking":"думаю"}])",
         {R"({"type":"recast","chatId":"c1","msgId":"m1","text":"думаю"})"},
         false},
        {"recast of the end keeps the rest",
         R"([{"type":"text","text":"Ответ. мысль"}])",
         {Recast{" мысль"}},
         R"([{"type":"text","text":"Ответ."},{"type":"thinking","thinking":" мысль"}])",
         {R"({"type":"recast","chatId":"c1","msgId":"m1","text":" мысль"})"},
         false},
        {"recast that does not match changes nothing but is emitted",
         R"([{"type":"text","text":"abc"}])",
         {Recast{"xyz"}},
         R"([{"type":"text","text":"abc"}])",
         {R"({"type":"recast","chatId":"c1","msgId":"m1","text":"xyz"})"},
         false},
        {"signature after a tool use goes to the nearest thinking block",
         "[]",
         {Reasoning{"r"}, ToolUse{"t1", "Read", Json{{"file_path", "a"}}}, Signature{"s"}},
         R"([{"type":"thinking","thinking":"r","signature":"s"},{"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"a"}}])",
         {R"({"type":"reasoning","chatId":"c1","msgId":"m1","text":"r"})",
          R"({"type":"block","chatId":"c1","msgId":"m1","block":{"id":"t1","input":{"file_path":"a"},"name":"Read","type":"tool_use"}})"},
         false},
        {"server block kept whole, sources ignored",
         "[]",
         {Server{Json{{"type", "web_search_tool_result"}, {"content", Json::array()}}}, Sources{{{"t", "u"}}}},
         R"([{"type":"web_search_tool_result","content":[]}])",
         {R"({"type":"block","chatId":"c1","msgId":"m1","block":{"content":[],"type":"web_search_tool_result"}})"},
         false},
        {"usage adds to the totals; context sets only the context",
         "[]",
         {Usage{100, 20}, Usage{150, 30}, Context{500}},
         "[]",
         {R"({"type":"usage","chatId":"c1","msgId":"m1","input":100,"output":20,"context":120})",
          R"({"type":"usage","chatId":"c1","msgId":"m1","input":250,"output":50,"context":180})",
          R"({"type":"usage","chatId":"c1","msgId":"m1","input":250,"output":50,"context":500})"},
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingHost host;
        RunState state;
        // The seed must be in the shared state before the first event, which then meets it as the
        // end of the list: "Раз" and " два" have to give one block, not two.
        state.with([&](RunSnapshot& s) { s.blocks = Json::parse(row.blocks_before).get<std::vector<Json>>(); });
        CallIds ids;
        // The last two arguments are the key to mask in error texts and the switch for the service
        // account's login. Both are off, as no row here holds a Failure.
        TurnAssembler turn(host, state, ids, "c1", "m1", std::nullopt, false);
        // True means the stream may go on. No steering text is waiting in this test, so no event
        // may stop it.
        for (const auto& event : row.events)
            EXPECT_TRUE(turn.apply_stream_event(event));
        EXPECT_EQ(Json(state.snapshot().blocks), Json::parse(row.blocks_after));
        // Comparing the whole list also proves which events stay silent: the row with three
        // Reasoning and one Signature emits three texts, none for the signature.
        EXPECT_EQ(host.events, row.emitted);
        EXPECT_EQ(turn.turn().visible_text, row.visible_text);
    }
}

// A Failure does not end the folding: a second one replaces the first error, and the Done after
// both still sets the stop reason.
TEST(TurnAssembly, RecordsToolCallsStopReasonAndLastError)
{
    RecordingHost host;
    RunState state;
    CallIds ids;
    TurnAssembler turn(host, state, ids, "c1", "m1", std::nullopt, false);
    turn.apply_stream_event(ToolUse{"a", "Read", Json{{"file_path", "x"}}});
    turn.apply_stream_event(ToolUse{"b", "Bash", Json{{"command", "ls"}}});
    turn.apply_stream_event(Failure{"первая"});
    turn.apply_stream_event(Failure{"вторая"});
    turn.apply_stream_event(Done{"pause_turn"});
    // Must be fatal, since the next line indexes the second call.
    ASSERT_EQ(turn.turn().tool_calls.size(), 2u);
    EXPECT_EQ(turn.turn().tool_calls[1].name, "Bash");
    EXPECT_EQ(turn.turn().error, "вторая");
    EXPECT_EQ(turn.turn().stop_reason, "pause_turn");
}

// A server's call id is kept only while no other call of the chat has it: the block, the event
// and the call the loop handles all carry the id the call is kept under.
TEST(TurnAssembly, ToolCallsTakeIdsNoOtherCallOfTheChatHas)
{
    RecordingHost host;
    RunState state;
    // Remembers the ids taken in the chat. The earlier blocks must be noted before the first
    // ToolUse, or call_0 would look free.
    CallIds ids;
    // An earlier answer of the chat, with a sub-agent's call kept in its result.
    ids.note_blocks({Json{{"type", "tool_use"}, {"id", "call_0"}, {"name", "Agent"}, {"input", Json::object()}},
                     Json{{"type", "tool_result"},
                          {"tool_use_id", "call_0"},
                          {"content", "ok"},
                          {"meta", {{"steps", {{{"type", "tool_use"}, {"id", "call_1"}, {"name", "Read"}}}}}}}});
    TurnAssembler turn(host, state, ids, "c1", "m1", std::nullopt, false);
    // Two ids taken by the earlier answer, two missing ones, and one new id used twice within this
    // turn.
    for (const char* server_id : {"call_0", "call_1", "", "", "call_9", "call_9"})
        turn.apply_stream_event(ToolUse{server_id, "Read", Json::object()});

    // call_0 and call_1 are taken, the second by a step nested in the result's meta, so both get
    // the suffix _2. The empty ids become call_2 and call_3, the lowest numbers still free. The
    // first call_9 stays as it is, and its repeat becomes call_9_2.
    const std::vector<std::string> expected{"call_0_2", "call_1_2", "call_2", "call_3", "call_9", "call_9_2"};
    std::vector<std::string> called, stored, emitted;
    for (const auto& call : turn.turn().tool_calls)
        called.push_back(call.id);
    for (const auto& block : state.snapshot().blocks)
        stored.push_back(block.value("id", ""));
    // Works because only tool calls were fed in, so each text is a block event; on another kind
    // "block" would be null and value() would throw.
    for (const auto& text : host.events)
        emitted.push_back(Json::parse(text)["block"].value("id", ""));
    EXPECT_EQ(called, expected);
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(emitted, expected);
}

// A waiting steering text cuts an answer that so far holds just text or reasoning. A tool call, a
// server block or an error before it forbids the cut, and the stream is read on.
TEST(TurnAssembly, SteeringCutsOnlyWhileNothingForbidsIt)
{
    struct Row {
        const char* name;
        std::vector<llm::StreamEvent> before;  // handled before the steering text arrives
        bool cut;
    };
    const Row rows[] = {
        {"plain text", {Delta{"При"}}, true},
        {"reasoning only", {Reasoning{"хм"}}, true},
        {"after a tool call", {ToolUse{"t", "Read", Json::object()}}, false},
        {"after a server block", {Server{Json{{"type", "server_tool_use"}}}}, false},
        {"after an error", {Failure{"сбой"}}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingHost host;
        RunState state;
        CallIds ids;
        TurnAssembler turn(host, state, ids, "c1", "m1", std::nullopt, false);
        for (const auto& event : row.before)
            EXPECT_TRUE(turn.apply_stream_event(event));
        // Added after the earlier events, which are expected to return true with nothing waiting;
        // the next delta is then the first event to meet the steering text.
        host.steers.push_back("стоп");
        // A cut shows twice: the call returns false to stop the stream, and steer_cut is set in
        // the turn.
        EXPECT_EQ(turn.apply_stream_event(Delta{"ещё"}), !row.cut);
        EXPECT_EQ(turn.turn().steer_cut, row.cut);
    }
}

TEST(TurnAssembly, MasksKeyOfSixCharactersOrMore)
{
    struct Row {
        const char* name;
        std::optional<std::string> key;
        const char* message;
        const char* expected;
    };
    // The first key is trimmed before the search: with its spaces it would match " sk-123456 " and
    // give "bad key***here", without the spaces around the stars. A key of five characters is
    // below the limit, so its text stays in the message.
    const Row rows[] = {
        {"nine characters", " sk-123456 ", "bad key sk-123456 here", "bad key *** here"},
        {"five characters stay", "abcde", "abcde failed", "abcde failed"},
        {"no key", std::nullopt, "plain", "plain"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingHost host;
        RunState state;
        CallIds ids;
        TurnAssembler turn(host, state, ids, "c1", "m1", row.key, false);
        turn.apply_stream_event(Failure{row.message});
        EXPECT_EQ(turn.turn().error, row.expected);
    }
}

TEST(TurnAssembly, ServiceAccountLoginExpiredSetsSignOut)
{
    RecordingHost host;
    RunState state;
    CallIds ids;
    TurnAssembler turn(host, state, ids, "c1", "m1", std::nullopt, true);
    // The 401 is given here just as part of the error text. With the switch on, the whole message
    // is replaced by the request to log in again, and sign_out is set.
    turn.apply_stream_event(Failure{"Провайдер ответил ошибкой 401: Unauthorized"});
    EXPECT_EQ(turn.turn().error, "Вход в Кавра истёк — войдите снова (внизу слева)");
    EXPECT_TRUE(turn.turn().sign_out);
}

TEST(TurnHelpers, AppendToLastTextAndSources)
{
    std::vector<Json> blocks;
    append_to_last_text(blocks, "a");
    append_to_last_text(blocks, "b");
    // A last text block whose text is no string: appending "c" must neither throw nor add a third
    // block, but put "c" in place of the 5.
    blocks.push_back(Json{{"type", "text"}, {"text", 5}});
    append_to_last_text(blocks, "c");
    EXPECT_EQ(Json(blocks), Json::parse(R"([{"type":"text","text":"ab"},{"type":"text","text":"c"}])"));

    const auto sources = sources_of_block(Json::parse(R"([
        {"type":"web_search_tool_result","content":[{"url":"https://a","title":"A"},{"title":"no url"},{"url":"https://b"}]},
        {"type":"text","text":"x"},
        {"type":"web_search_tool_result","content":{"error":"x"}},
        {"type":"web_search_tool_result","content":[{"url":"https://a","title":"A again"},{"url":"https://c","title":7}]}
    ])").get<std::vector<Json>>());
    EXPECT_EQ(Json(sources), Json::parse(R"([{"title":"A","url":"https://a"},{"title":"https://b","url":"https://b"},
                                            {"title":"https://c","url":"https://c"}])"));
}

}  // namespace
}  // namespace kavra::agent
