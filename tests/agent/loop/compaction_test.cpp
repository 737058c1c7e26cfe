// Compaction of a run's context: what the summary request carries, how its attempts end, and
// what a summary leaves in the run and in the requests after it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agent/runtime/compaction.hpp"
#include "agent/runtime/tool_list.hpp"
#include "core/url.hpp"
#include "loop_fakes.hpp"
#include "support/agent/agent_dispatch_fixture.hpp"

namespace kavra::agent::compaction_checks {
namespace {

using namespace llm::event;

// Wraps a reason in the full error text a failed compaction leaves on the answer, so the rows
// below give just the part that differs.
std::string failed(const std::string& reason)
{
    return "Контекст модели закончился, а сжать его в резюме не удалось: " + reason +
           ". Начните новый чат и опишите, что осталось.";
}

// The text parts of one request message joined, or its content when that is a text.
std::string text_of(const Json& message)
{
    const Json& content = message.at("content");
    if (content.is_string())
        return content.get<std::string>();
    std::string out;
    // Parts of other types are skipped, so a user message that holds nothing but tool results
    // gives an empty string.
    for (const auto& part : content)
        if (part.value("type", "") == "text")
            out += part.value("text", "");
    return out;
}

// Searches from the end, because the summary prompt goes in as the last user message. A body
// without a user message gives an empty string, which no expected prompt equals.
std::string last_user_text(const Json& body)
{
    const Json& messages = body.at("messages");
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
        if (it->value("role", "") == "user")
            return text_of(*it);
    return {};
}

// Every tool result's content in request order: its text, or its JSON when it is a list.
std::vector<std::string> tool_results_of(const Json& body)
{
    std::vector<std::string> out;
    for (const auto& message : body.at("messages")) {
        if (!message.at("content").is_array())
            continue;
        for (const auto& part : message["content"]) {
            if (part.value("type", "") == "tool_result") {
                const Json& content = part["content"];
                // A list is compared as its compact JSON, so a result that still carried an image
                // part would not equal the plain text a test expects.
                out.push_back(content.is_string() ? content.get<std::string>() : dump_compact(content));
            }
        }
    }
    return out;
}

Json text_block(const std::string& text)
{
    return Json{{"type", "text"}, {"text", text}};
}

// The path follows from the id: "r0" reads "r0.txt". The call goes into stored history as already
// made, so no such file has to exist.
Json read_call(const std::string& id)
{
    return Json{{"type", "tool_use"}, {"id", id}, {"name", "Read"}, {"input", {{"file_path", id + ".txt"}}}};
}

// `tokens_before` is the run's context count at the moment of compaction, and 0 when the run had
// counted none yet.
Json compaction_block(const std::string& summary, std::uint64_t tokens_before)
{
    return Json{{"summary", summary}, {"tokensBefore", tokens_before}, {"type", "compaction"}};
}

// Counts the summaries that were stored in the answer. compaction_events() counts those announced
// to the listener, and the tests check both sides.
std::size_t compaction_blocks_in(const std::vector<Json>& blocks)
{
    std::size_t count = 0;
    for (const auto& block : blocks)
        count += block.value("type", "") == "compaction" ? 1 : 0;
    return count;
}

// Drives whole runs through the dispatcher against a scripted model. A test queues the model's
// turns first, then starts a run and waits for its "end" event, and after that reads the requests,
// the events and the stored answer. Requests and events pile up over the runs of one test, which
// is why the fixture keeps counters.
class CompactionTest : public kavra::test::AgentDispatchTest {
protected:
    CompactionTest() : AgentDispatchTest("Начни") {}

    // Replaces the chat with the question "Начни", an answer of `blocks` and `next` from the user.
    void save_conversation(std::vector<Json> blocks, const std::string& next)
    {
        chats::LocalChat chat;
        chat.meta.id = "c1";
        chat.meta.title = "t";
        chat.meta.cwd = project.path().string();
        chat.messages = {
            {.id = "u0", .role = "user", .content = "Начни", .status = "done"},
            {.id = "a0", .role = "assistant", .content = "Ответ", .status = "done", .blocks = std::move(blocks)},
            {.id = "u1", .role = "user", .content = next, .status = "done"},
        };
        ASSERT_TRUE(store().save_chat(chat, std::nullopt));
    }

    // Runs a manual compaction with `instructions` to its end, over an answer of `blocks` and
    // the user's "/compact".
    void compact(const std::string& instructions, std::vector<Json> blocks = {text_block("Ответ")},
                 const std::string& provider = "p", Json options = Json::object())
    {
        save_conversation(std::move(blocks), "/compact");
        // The presence of this key asks for a manual compaction. The instructions may be blank,
        // and the run still compacts.
        options["compact"] = instructions;
        // Taken before the start, so that run_requests() can cut off the requests of earlier rows.
        first_call_ = fakes.model->calls();
        ASSERT_TRUE(start(provider, std::move(options)).ok());
        // Events of earlier runs stay recorded, so the second run must wait for the second "end".
        // Waiting for the first again would return before the new run is over.
        ASSERT_TRUE(wait_for("end", ++runs_));
    }

    // The requests of the last run.
    std::vector<Json> run_requests() const
    {
        auto all = fakes.model->requests();
        return std::vector<Json>(all.begin() + static_cast<std::ptrdiff_t>(first_call_), all.end());
    }

    // The "block" events that carried a compaction block.
    std::size_t compaction_events()
    {
        // Covers all runs of the test so far, not just the last one: two successful rows give 2.
        std::size_t count = 0;
        for (const auto& payload : texts("block"))
            count += payload.find("\"compaction\"") != std::string::npos ? 1 : 0;
        return count;
    }

    std::vector<Json> chat_blocks(const std::string& id)
    {
        for (auto& message : chat().messages)
            if (message.id == id)
                return message.blocks;
        // Marks the test as failed without stopping it, and the empty list then fails the caller's
        // comparison as well.
        ADD_FAILURE() << "no message " << id << " in the chat";
        return {};
    }

    // A missing usage or key reads as 0, so the tests that expect a positive count also prove that
    // the count was stored.
    std::uint64_t stored_count(const char* key)
    {
        const auto usage = answer().usage;
        return usage && usage->contains(key) ? usage->at(key).get<std::uint64_t>() : 0;
    }

private:
    // Runs started through compact(). It is raised before the wait, so the first run waits for one
    // "end".
    std::size_t runs_ = 0;
    // Model calls made before the latest compact(), which is the index of that run's first
    // request.
    std::size_t first_call_ = 0;
};

// Checks the request of a manual compaction and what the run stores after it. The user's
// "/compact" must give way to the summary prompt, with the instructions trimmed and added after it
// when they are not blank.
TEST_F(CompactionTest, ManualRequestSummarisesWithoutTheCompactCommand)
{
    struct Row {
        const char* name;
        std::string instructions;
        std::string last_message;
    };
    const std::string prompt(COMPACTION_PROMPT);
    const std::vector<Row> rows = {
        {"instructions are trimmed and kept", "  пути  ", prompt + "\n\nОсобенно сохрани: пути"},
        {"blank instructions leave the prompt alone", "  ", prompt},
    };
    // Names in the order the tool list gives them. The comparison below is of whole vectors, so a
    // tool left out or moved fails it.
    std::vector<std::string> whole_list;
    for (const auto& tool : built_in_tools({}, {}, std::nullopt))
        whole_list.push_back(tool.name);

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The summary comes with blanks and a line break around it; the stored block below must
        // hold the bare "Итог".
        fakes.model->add_turn({Delta{"  Итог\n"}, Usage{50, 7}, Done{"end_turn"}});
        compact(row.instructions);

        const auto requests = run_requests();
        ASSERT_EQ(requests.size(), 1u);
        const Json& body = requests[0];
        // Pins the prompt's length in bytes, so a change to its wording needs this number changed
        // too.
        EXPECT_EQ(prompt.size(), 825u);
        EXPECT_EQ(last_user_text(body), row.last_message);
        EXPECT_EQ(dump_compact(body).find("/compact"), std::string::npos);
        // The question, the answer and the prompt. The prompt takes the place of "/compact" and is
        // not added after it.
        ASSERT_EQ(body.at("messages").size(), 3u);
        EXPECT_EQ(text_of(body["messages"][0]), "Начни");
        EXPECT_EQ(text_of(body["messages"][1]), "Ответ");
        // The whole tool list (ExitPlanMode too, which a step outside plan mode leaves out),
        // none of them callable, no server tools, no thinking.
        EXPECT_EQ(test::tool_names_of(body), whole_list);
        EXPECT_EQ(body.value("tool_choice", Json()), Json::parse(R"({"type":"none"})"));
        EXPECT_FALSE(body.contains("thinking"));
        // The limit of a first attempt; a second one gets twice as much, as the next test checks.
        EXPECT_EQ(body.value("max_tokens", 0), 16384);
        const std::string system = test::system_of(body);
        EXPECT_NE(system.find("Система: Linux, оболочка bash"), std::string::npos) << system;

        const auto m1 = answer();
        EXPECT_EQ(m1.status, "done");
        ASSERT_EQ(m1.blocks.size(), 2u);
        // The run had made no model call before the summary, so the count before it is 0.
        EXPECT_EQ(m1.blocks[0], compaction_block("Итог", 0));
        // A manual compaction ends the run, so this notice is the text the user sees. An automatic
        // one goes on with the task and adds no such block.
        EXPECT_EQ(m1.blocks[1].value("text", ""),
                  "История сжата: дальше модель видит краткое резюме разговора вместо него самого.");
        EXPECT_EQ(stored_count("input"), 50u);
        EXPECT_EQ(stored_count("output"), 7u);
    }
    // One event for each of the two rows.
    EXPECT_EQ(compaction_events(), 2u);
}

// A cut or empty first answer earns a second attempt, while a failure ends the compaction at once.
// The last answer decides alone: text in it is used even when cut, and without text its stop
// reason picks the error message.
TEST_F(CompactionTest, AttemptsEndAsTheLastAnswerSays)
{
    struct Row {
        const char* name;
        kavra::test::ScriptTurn first;
        // None when the first answer must settle the matter; the row then expects a single
        // request.
        std::optional<kavra::test::ScriptTurn> second;
        std::optional<std::string> error;  // none: success with `summary`
        std::string summary;
    };
    const std::vector<Row> rows = {
        {"only reasoning, cut twice",
         {Reasoning{"думаю"}, Usage{100, 10}, Done{"max_tokens"}},
         kavra::test::ScriptTurn{Usage{100, 10}, Done{"max_tokens"}},
         failed("модель израсходовала весь лимит ответа на рассуждения"),
         ""},
        {"empty twice without a stop reason",
         {Usage{100, 10}, Done{}},
         kavra::test::ScriptTurn{Usage{100, 10}, Done{}},
         failed("модель вернула пустой ответ"),
         ""},
        {"an error ends the attempts", {Usage{100, 10}, Failure{"boom"}}, std::nullopt, failed("boom"), ""},
        {"a cut summary is dropped when the second answer is empty",
         {Delta{"Итог"}, Usage{100, 10}, Done{"max_tokens"}},
         kavra::test::ScriptTurn{Usage{100, 10}, Done{}},
         failed("модель вернула пустой ответ"),
         ""},
        {"a second cut summary is used as it is",
         {Delta{"Итог"}, Usage{100, 10}, Done{"max_tokens"}},
         kavra::test::ScriptTurn{Delta{"Итог 2"}, Usage{100, 10}, Done{"max_tokens"}},
         std::nullopt,
         "Итог 2"},
    };
    std::size_t successes = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fakes.model->add_turn(row.first);
        if (row.second)
            fakes.model->add_turn(*row.second);
        compact("");

        const auto requests = run_requests();
        // An exact count, so it also shows that two useless answers do not lead to a third
        // attempt.
        ASSERT_EQ(requests.size(), row.second ? 2u : 1u);
        EXPECT_EQ(requests[0].value("max_tokens", 0), 16384);
        if (row.second) {
            EXPECT_EQ(requests[1].value("max_tokens", 0), 32768);
            // The retry repeats the same conversation with a larger limit. The cut text of the
            // first answer is not carried over, so the second summary starts afresh.
            EXPECT_EQ(requests[1].at("messages"), requests[0].at("messages"));
        }
        const auto m1 = answer();
        // Each attempt's usage counts.
        EXPECT_EQ(stored_count("input"), 100u * requests.size());
        // Two attempts of 100 and 10 tokens store 200 and 20, even when the first answer was
        // thrown away or the compaction failed.
        EXPECT_EQ(stored_count("output"), 10u * requests.size());
        if (row.error) {
            EXPECT_EQ(m1.status, "error");
            EXPECT_EQ(m1.error, row.error);
            EXPECT_EQ(compaction_blocks_in(m1.blocks), 0u);
        } else {
            ++successes;
            EXPECT_EQ(m1.status, "done");
            ASSERT_FALSE(m1.blocks.empty());
            EXPECT_EQ(m1.blocks[0], compaction_block(row.summary, 0));
        }
    }
    // Four of the five rows fail and must announce nothing, so a single event is left.
    EXPECT_EQ(compaction_events(), successes);
}

// A 401 from the service's own provider means that the login has run out. Another attempt would be
// refused too, so the run signs out and stops.
TEST_F(CompactionTest, ARefusedServiceLoginSignsOutOnceAndEndsTheAttempts)
{
    llm::ProviderTarget target{*Url::parse("https://kavra.example/api/app/messages")};
    target.format = llm::ApiFormat::anthropic;
    target.exact = true;
    // Registered under the name that compact() is given below, so the run goes to this target and
    // not to the default "p".
    fakes.providers->add("kavra", target);
    fakes.model->add_turn({Failure{"Провайдер ответил ошибкой 401: сессия истекла"}});
    // A good summary that must stay unused: a second attempt would take it and turn the error
    // below into a success.
    fakes.model->add_turn({Delta{"не должен быть спрошен"}, Done{"end_turn"}});
    compact("", {text_block("Ответ")}, "kavra");

    EXPECT_EQ(run_requests().size(), 1u);
    EXPECT_EQ(fakes.session->sign_outs.load(), 1);
    const auto m1 = answer();
    EXPECT_EQ(m1.status, "error");
    // The provider's own words are replaced by the request to sign in again, inside the usual
    // error text.
    EXPECT_EQ(m1.error, failed("Вход в Кавра истёк — войдите снова (внизу слева)"));
}

TEST_F(CompactionTest, TheRequestKeepsHalfTheLoopsBudgetAndNoImagesAModelCannotSee)
{
    const auto folder = store().attachments_dir();
    std::filesystem::create_directories(folder);
    const auto shot_path = folder / "shot.png";
    // The length is given explicitly: the eight bytes of the PNG signature and four filler
    // characters make 12.
    std::ofstream(shot_path, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n0000", 12);

    // About 281,000 bytes: within the loop's 400,000, above the summary's 200,000. Of the eight
    // results the screenshot and r0 are older than the newest six; the screenshot's text is short.
    std::vector<Json> blocks{
        Json{{"type", "tool_use"}, {"id", "s1"}, {"name", "Computer"}, {"input", {{"action", "screenshot"}}}},
        Json{{"type", "tool_result"},
             {"tool_use_id", "s1"},
             {"content", "Снимок экрана"},
             {"meta", {{"action", "screenshot"}}},
             {"image", {{"path", shot_path.string()}, {"name", "shot.png"}, {"mime", "image/png"}}}},
    };
    // Seven results of 40,000 bytes make 280,000; together with the screenshot there are eight.
    for (int i = 0; i < 7; ++i) {
        const std::string id = "r" + std::to_string(i);
        blocks.push_back(read_call(id));
        blocks.push_back(Json{{"type", "tool_result"}, {"tool_use_id", id}, {"content", std::string(40000, 'x')}});
    }
    fakes.model->add_turn({Delta{"Итог"}, Done{"end_turn"}});
    // Without vision the stored image must not be sent, and a note in the result's text takes its
    // place.
    compact("", blocks, "p", Json{{"vision", false}});

    const auto requests = run_requests();
    ASSERT_EQ(requests.size(), 1u);
    std::vector<std::string> expected{
        "Снимок экрана\n[снимок не отправлен: эта модель не видит картинки]",
        "[результат скрыт, чтобы сберечь контекст: 40000 символов — при необходимости выполни инструмент снова]"};
    // The newest six stay whole although their 240,000 bytes alone exceed the summary's budget:
    // recent results are not hidden to meet it.
    expected.insert(expected.end(), 6, std::string(40000, 'x'));
    EXPECT_EQ(tool_results_of(requests[0]), expected);
    EXPECT_EQ(dump_compact(requests[0]).find("\"type\":\"image\""), std::string::npos);
    EXPECT_EQ(answer().status, "done");
}

// Follows one run through three model calls: a step that fills the window, the summary, and the
// step that continues from it.
TEST_F(CompactionTest, AutomaticCompactionSummarisesAndTheNextRequestStartsFromTheSummary)
{
    // The Read call is really carried out in this run, so the file has to exist.
    std::ofstream(project.path() / "a.txt") << "строка\n";
    // 13,100 tokens of a 16,000 window: past three quarters, so the next step compacts first.
    fakes.model->add_turn({ToolUse{"t1", "Read", Json{{"file_path", "a.txt"}}}, Usage{13000, 100}, Done{"tool_use"}});
    fakes.model->add_turn({Delta{"Итог"}, Usage{20000, 30}, Done{"end_turn"}});
    fakes.model->add_turn({Delta{"Готово"}, Usage{500, 5}, Done{"end_turn"}});
    ASSERT_TRUE(start("p", Json{{"context", 16000}}).ok());
    ASSERT_TRUE(wait_for("end"));

    const auto requests = fakes.model->requests();
    // The step, the summary and the continuation.
    ASSERT_EQ(requests.size(), 3u);
    // An automatic compaction keeps the user's question and sends the prompt alone.
    EXPECT_EQ(last_user_text(requests[1]), std::string(COMPACTION_PROMPT));
    EXPECT_EQ(text_of(requests[1].at("messages")[0]), "Начни");
    EXPECT_EQ(tool_results_of(requests[1]).size(), 1u);
    // After it the summary stands in for everything before it.
    const Json& after = requests[2].at("messages");
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(text_of(after[0]), "Резюме предыдущей части разговора (контекст сжат):\n\nИтог");
    EXPECT_EQ(dump_compact(after).find("Начни"), std::string::npos);
    EXPECT_TRUE(tool_results_of(requests[2]).empty());

    const auto m1 = answer();
    EXPECT_EQ(m1.status, "done");
    // The call, its result, the summary and the final text. The past stays in the stored answer
    // and is left out of requests alone.
    ASSERT_EQ(m1.blocks.size(), 4u);
    // 13,000 input and 100 output tokens of the step before, above the 12,000 that are three
    // quarters of the window.
    EXPECT_EQ(m1.blocks[2], compaction_block("Итог", 13100));
    EXPECT_EQ(m1.blocks[3], text_block("Готово"));
    EXPECT_EQ(compaction_events(), 1u);
    // The totals include the summary's own call: 13,000 + 20,000 + 500 in, and 100 + 30 + 5 out.
    EXPECT_EQ(stored_count("input"), 33500u);
    EXPECT_EQ(stored_count("output"), 135u);
    // The context is not a total: it is the last call's 500 + 5, measured after the summary had
    // replaced the past.
    EXPECT_EQ(stored_count("context"), 505u);
}

// A chat compacted in an earlier run: a long answer text before the summary costs nothing in
// the request, so results after it are not hidden to pay for it.
TEST_F(CompactionTest, AnEarlierSummaryLeavesItsPastOutOfTheBudget)
{
    // The text alone exceeds the budget of 50,000 bytes, while the seven results after the summary
    // take 21,000 and fit.
    std::vector<Json> blocks{text_block(std::string(60000, 'v')), compaction_block("Старое резюме", 14000)};
    // Seven, one more than the six newest that stay whole, so r0 would be hidden if the old text
    // were counted.
    for (int i = 0; i < 7; ++i) {
        const std::string id = "r" + std::to_string(i);
        blocks.push_back(read_call(id));
        blocks.push_back(Json{{"type", "tool_result"}, {"tool_use_id", id}, {"content", std::string(3000, 'x')}});
    }
    save_conversation(blocks, "Дальше");

    fakes.model->add_turn({Delta{"Ок"}, Done{"end_turn"}});
    ASSERT_TRUE(start("p", Json{{"context", 16000}}).ok());  // a budget of 50,000 bytes
    ASSERT_TRUE(wait_for("end"));
    const Json request = fakes.model->requests().at(0);
    const auto results = tool_results_of(request);
    ASSERT_EQ(results.size(), 7u);
    // A hidden result starts with "[", so its first characters would differ.
    for (const auto& text : results)
        EXPECT_EQ(text.substr(0, 20), std::string(20, 'x'));
    EXPECT_EQ(text_of(request.at("messages")[0]), "Резюме предыдущей части разговора (контекст сжат):\n\nСтарое резюме");
    // The run must leave the earlier answer as stored, including the long text before the summary.
    EXPECT_EQ(chat_blocks("a0"), blocks);
}

// The same for a summary made in this run: the requests after it are measured from it on.
TEST_F(CompactionTest, ASummaryOfThisRunLeavesItsPastOutOfTheBudget)
{
    std::ofstream(project.path() / "a.txt") << "строка\n";
    kavra::test::ScriptTurn reads;
    for (int i = 0; i < 7; ++i) {
        const std::string name = "b" + std::to_string(i) + ".txt";
        std::ofstream file(project.path() / name);
        // Sixty lines of 50 bytes make 3,000 per file. The letters run from a to g, so the search
        // for "v" below cannot match a file's text.
        for (int line = 0; line < 60; ++line)
            file << std::string(49, static_cast<char>('a' + i)) << "\n";
        reads.push_back(ToolUse{"b" + std::to_string(i), "Read", Json{{"file_path", name}}});
    }
    reads.push_back(Done{"tool_use"});
    // A long text that no shrinking can hide, then a call past three quarters of the window.
    fakes.model->add_turn({Delta{std::string(60000, 'v')}, ToolUse{"t1", "Read", Json{{"file_path", "a.txt"}}},
                           Usage{13000, 100}, Done{"tool_use"}});
    fakes.model->add_turn({Delta{"Итог"}, Done{"end_turn"}});
    fakes.model->add_turn(reads);
    fakes.model->add_turn({Delta{"Готово"}, Done{"end_turn"}});
    ASSERT_TRUE(start("p", Json{{"context", 16000}}).ok());
    ASSERT_TRUE(wait_for("end"));

    const auto requests = fakes.model->requests();
    // The long step, the summary, the seven reads and the final answer; the last request is the
    // one that carries the seven results.
    ASSERT_EQ(requests.size(), 4u);
    const auto results = tool_results_of(requests[3]);
    ASSERT_EQ(results.size(), 7u);
    for (const auto& text : results) {
        EXPECT_EQ(text.find("[результат скрыт"), std::string::npos) << text;
        // A result that was kept is longer than its 3,000-byte file, and the text that replaces a
        // hidden one is far shorter.
        EXPECT_GT(text.size(), 3000u);
    }
    EXPECT_EQ(dump_compact(requests[3]).find(std::string(100, 'v')), std::string::npos);
    EXPECT_EQ(answer().status, "done");
}

// The compaction on its own: one checkpoint and one event on success, nothing on failure.
class CompactHistoryTest : public ::testing::Test {
protected:
    // Sets up a run in progress: two messages of history, one block already produced and a context
    // of 5,000 tokens.
    CompactHistoryTest()
    {
        params.history = {llm::ChatMessage{"user", "Привет", {}, {}}, llm::ChatMessage{"assistant", "Ответ", {}, {}}};
        params.services = std::make_shared<AgentServices>();
        params.services->model = model;
        state.with([](RunSnapshot& s) {
            s.blocks.push_back(text_block("Смотрю"));
            s.context = 5000;
        });
    }

    // Blocks until the coroutine has finished, so the locals it refers to live long enough. Gives
    // no value on success and the full error text on failure.
    std::optional<std::string> compact()
    {
        const std::vector<ToolSpec> tools;
        // The request outlives the coroutine that borrows it.
        const CompactionRequest request{params, host, state, tools, ""};
        return test::run_to_end<std::optional<std::string>>(
            [&] { return compact_history(request, std::chrono::seconds(300), nullptr); });
    }

    // The same object is handed to the services, so a test queues turns here and reads here the
    // bodies that the compaction sent.
    std::shared_ptr<test::ScriptedModel> model = std::make_shared<test::ScriptedModel>();
    RunParams params = test::test_params();
    test::RecordingHost host;
    RunState state;
};

TEST_F(CompactHistoryTest, SuccessAddsOneBlockAndOneCheckpoint)
{
    model->turns.push_back(test::ScriptedTurn{{Delta{"Итог"}, Done{"end_turn"}}});
    EXPECT_EQ(compact(), std::nullopt);
    const auto now = state.snapshot();
    ASSERT_EQ(now.blocks.size(), 2u);
    EXPECT_EQ(now.blocks[1], compaction_block("Итог", 5000));
    // Cleared with the summary, since the old count measured a past that is no longer sent.
    EXPECT_EQ(now.context, 0u);
    EXPECT_EQ(host.events, (std::vector<std::string>{
                               R"({"type":"block","chatId":"c1","msgId":"m1","block":{"summary":"Итог","tokensBefore":5000,"type":"compaction"}})"}));
    // A single save, still "streaming": the compaction does not end the run it belongs to.
    EXPECT_EQ(host.saved_statuses, std::vector<std::string>{"streaming"});
    // The block count at the time of the save shows that the summary was added first, so the
    // checkpoint contains it.
    EXPECT_EQ(host.saved_block_counts, std::vector<std::size_t>{2});
    // The run's blocks so far are summarised too.
    ASSERT_EQ(model->bodies.size(), 1u);
    EXPECT_NE(dump_compact(model->bodies[0]).find("Смотрю"), std::string::npos);
}

// A failure must leave blocks and context untouched and neither save nor announce anything; the
// caller gets just the error text.
TEST_F(CompactHistoryTest, FailureLeavesTheRunAsItWas)
{
    model->turns.push_back(test::ScriptedTurn{{Failure{"boom"}}});
    EXPECT_EQ(compact(), failed("boom"));
    const auto now = state.snapshot();
    EXPECT_EQ(now.blocks, std::vector<Json>{text_block("Смотрю")});
    EXPECT_EQ(now.context, 5000u);
    EXPECT_TRUE(host.events.empty());
    EXPECT_TRUE(host.saved_statuses.empty());
    // A plain failure is no refused login, so the user stays signed in.
    EXPECT_EQ(host.sign_outs, 0);
}

}  // namespace
}  // namespace kavra::agent::compaction_checks
