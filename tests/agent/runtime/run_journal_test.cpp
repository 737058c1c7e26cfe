// The steps of a run go to a journal beside the chat file; the run's last write folds it in.
// Whatever the steps, the chat then holds what writing the whole message at every step held,
// every read during the run sees the last step, and a folder left with a journal is put
// right when it is opened.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/runtime/finish_run.hpp"
#include "agent/runtime/run.hpp"
#include "agent/runtime/run_loop.hpp"
#include "agent/runtime/run_params.hpp"
#include "core/url.hpp"
#include "chats/chat_store.hpp"
#include "core/json.hpp"
#include "core/store.hpp"
#include "support/agent/agent_dispatch_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kavra::agent {
namespace {

namespace fs = std::filesystem;
using namespace llm::event;

struct Step {
    std::vector<Json> blocks;
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    std::uint64_t context = 0;
    std::string status = std::string(status_streaming);
    std::optional<std::string> error;
};

Json text(const std::string& t) { return Json{{"type", "text"}, {"text", t}}; }
Json thinking(const std::string& t) { return Json{{"type", "thinking"}, {"thinking", t}}; }
Json tool_use(const std::string& id) { return Json{{"type", "tool_use"}, {"id", id}, {"name", "Read"}, {"input", {{"file_path", "/a"}}}}; }
Json tool_result(const std::string& id, const std::string& out)
{
    return Json{{"type", "tool_result"}, {"tool_use_id", id}, {"content", out}};
}
Json search_result(const std::string& url)
{
    return Json{{"type", "web_search_tool_result"}, {"content", Json::array({{{"url", url}, {"title", "Т " + url}}})}};
}

chats::LocalChat question_chat()
{
    chats::LocalChat chat;
    chat.meta.id = "c";
    chat.meta.title = "вопрос";
    chats::LocalMessage question;
    question.id = "q";
    question.role = "user";
    question.status = "done";
    question.content = "Разберись";
    chat.messages.push_back(question);
    return chat;
}

RunSnapshot snapshot(const Step& step)
{
    RunSnapshot s;
    s.blocks = step.blocks;
    s.input = step.input;
    s.output = step.output;
    s.context = step.context;
    return s;
}

std::string chat_bytes(chats::LocalChats& store)
{
    auto chat = store.get_chat("c");
    EXPECT_TRUE(chat) << chat.error().message;
    return chat ? chats::chat_file_bytes(*chat) : std::string();
}

TEST(RunJournal, StepsGiveTheChatThatWholeWritesGave)
{
    const std::string big(70000, 'x');
    struct Row {
        std::string name;
        std::vector<Step> steps;
    };
    const std::vector<Row> rows = {
        {"streaming text grows the last block",
         {{{text("Сна")}}, {{text("Снача")}}, {{text("Сначала посмотрю")}, 10, 2, 12}}},
        {"tool calls and their answers",
         {{{text("Смотрю"), tool_use("t1")}, 100, 5, 105},
          {{text("Смотрю"), tool_use("t1"), tool_result("t1", big)}, 100, 5, 105},
          {{text("Смотрю"), tool_use("t1"), tool_result("t1", big), text("Дальше"), tool_use("t2")}, 300, 9, 309},
          {{text("Смотрю"), tool_use("t1"), tool_result("t1", big), text("Дальше"), tool_use("t2"),
            tool_result("t2", "ошибка: нет файла")},
           300, 9, 309}}},
        {"thinking, then text after it",
         {{{thinking("Думаю")}}, {{thinking("Думаю о задаче")}}, {{thinking("Думаю о задаче"), text("Итак")}, 7, 1, 8}}},
        {"sources from searches",
         {{{search_result("https://a.example")}}, {{search_result("https://a.example"), search_result("https://b.example")}}}},
        {"usage goes back to none and the context drops",
         {{{text("a")}, 50, 5, 55}, {{text("a")}, 0, 0, 0}, {{text("a b")}, 60, 6, 10}}},
        {"blocks rewritten from the start (a summary replaces them)",
         {{{text("один"), tool_use("t1"), tool_result("t1", big)}}, {{text("сводка")}}, {{text("сводка"), text("ещё")}}}},
        {"text cut in the middle of a letter",
         {{{text("Привет")}}, {{text("Прив")}}, {{text("Привёл")}}}},
        {"ends in an error",
         {{{text("Начал")}, 10, 1, 11}, {{text("Начал")}, 10, 1, 11, std::string(status_error), std::string("сбой сети")}}},
        {"stopped",
         {{{text("Начал")}}, {{text("Начал")}, 0, 0, 0, std::string(status_stopped)}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        kavra::test::TempDir whole_home;
        kavra::test::TempDir journal_home;
        kavra::test::TempDir told_home;
        auto whole = chats::LocalChats::open(whole_home.path());
        auto journal = chats::LocalChats::open(journal_home.path());
        // Told each step as what changed: the blocks from the first one that differs.
        auto told = chats::LocalChats::open(told_home.path());
        ASSERT_TRUE(whole->save_chat(question_chat(), std::nullopt));
        ASSERT_TRUE(journal->save_chat(question_chat(), std::nullopt));
        ASSERT_TRUE(told->save_chat(question_chat(), std::nullopt));
        std::vector<Json> told_blocks;
        const std::string before = read_text_file(journal->chat_path("c")).value();
        for (std::size_t i = 0; i < row.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& step = row.steps[i];
            auto state = snapshot(step);
            ASSERT_TRUE(write_run_message(*whole, "c", "m", "mdl", step.status, state, step.error, 1700000000));
            ASSERT_TRUE(journal_run_message(*journal, "c", "m", "mdl", step.status, state, step.error, 1700000000));
            // Every read sees the step; the chat file is not rewritten for it.
            EXPECT_EQ(chat_bytes(*journal), chat_bytes(*whole));
            EXPECT_EQ(read_text_file(journal->chat_path("c")).value(), before);
            if (step.status == status_streaming) {
                std::size_t from = std::min(told_blocks.size(), step.blocks.size());
                for (std::size_t b = 0; b < from; ++b) {
                    if (told_blocks[b] != step.blocks[b]) {
                        from = b;
                        break;
                    }
                }
                RunStep told_step{from, std::vector<Json>(step.blocks.begin() + static_cast<std::ptrdiff_t>(from),
                                                          step.blocks.end()),
                                  step.input, step.output, step.context};
                ASSERT_TRUE(journal_run_step(*told, "c", "m", "mdl", told_step, 1700000000));
                told_blocks = step.blocks;
            } else {
                ASSERT_TRUE(write_run_message(*told, "c", "m", "mdl", step.status, state, step.error, 1700000000));
            }
            EXPECT_EQ(chat_bytes(*told), chat_bytes(*whole));
        }
        {
            auto reopened = chats::LocalChats::open(told_home.path());
            EXPECT_EQ(read_text_file(reopened->chat_path("c")).value(), read_text_file(whole->chat_path("c")).value());
        }
        // What a reopening folds in equals the whole writes, byte for byte.
        {
            auto reopened = chats::LocalChats::open(journal_home.path());
            EXPECT_FALSE(fs::exists(reopened->journal_path("c")));
            EXPECT_EQ(read_text_file(reopened->chat_path("c")).value(), read_text_file(whole->chat_path("c")).value());
        }
        // The run's last write folds the journal in the running store too.
        const Step& last = row.steps.back();
        ASSERT_TRUE(write_run_message(*whole, "c", "m", "mdl", "done", snapshot(last), std::nullopt, 1700000000));
        ASSERT_TRUE(write_run_message(*journal, "c", "m", "mdl", "done", snapshot(last), std::nullopt, 1700000000));
        EXPECT_FALSE(fs::exists(journal->journal_path("c")));
        EXPECT_EQ(read_text_file(journal->chat_path("c")).value(), read_text_file(whole->chat_path("c")).value());
    }
}

// Reads while a run goes: the chat's search and other writes of the chat (a rule, the front
// end's save) keep the running answer; a journal past its bound is folded into the chat file.
TEST(RunJournal, OtherWritesAndTheSizeBoundFoldTheJournal)
{
    kavra::test::TempDir home;
    auto store = chats::LocalChats::open(home.path());
    ASSERT_TRUE(store->save_chat(question_chat(), std::nullopt));
    const std::string before = read_text_file(store->chat_path("c")).value();

    Step step{{text("ищу иголку")}};
    ASSERT_TRUE(journal_run_message(*store, "c", "m", "mdl", step.status, snapshot(step), std::nullopt, 1));
    auto found = store->list("ИГОЛКУ");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 1u) << "search sees the running answer";

    // The front end saves the chat without the answer it has not seen yet.
    ASSERT_TRUE(store->save_chat(question_chat(), std::string("m")));
    EXPECT_FALSE(fs::exists(store->journal_path("c")));
    auto saved = store->get_chat("c");
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->messages.size(), 2u);
    EXPECT_EQ(saved->messages[1].content, "ищу иголку");

    // Steps that add a megabyte each: the journal never grows far past its bound.
    const std::string mb(1 << 20, 'y');
    std::vector<Json> blocks = {text("ищу иголку")};
    for (int i = 0; i < 12; ++i) {
        blocks.push_back(tool_result("t" + std::to_string(i), mb));
        Step grown{blocks};
        ASSERT_TRUE(journal_run_message(*store, "c", "m", "mdl", grown.status, snapshot(grown), std::nullopt, 1));
        std::error_code error;
        auto size = fs::file_size(store->journal_path("c"), error);
        EXPECT_LE(error ? 0 : size, chats::journal_fold_bytes + (2u << 20));
    }
    EXPECT_NE(read_text_file(store->chat_path("c")).value(), before) << "folded into the chat file";
    auto reopened = chats::LocalChats::open(home.path());
    auto chat = reopened->get_chat("c");
    ASSERT_TRUE(chat);
    ASSERT_EQ(chat->messages.size(), 2u);
    EXPECT_EQ(chat->messages[1].blocks.size(), 13u);

    // A deleted chat takes its journal with it.
    ASSERT_TRUE(reopened->delete_chat("c"));
    EXPECT_FALSE(fs::exists(reopened->journal_path("c")));
}

// A step told as what changed trusts the message's texts to be the joins of its blocks' texts
// only as far as it can check them from the blocks it replaces: a content written by other
// hands is joined again whole, as a write of the whole message would, and a step that keeps
// more blocks than the message has writes nothing.
TEST(RunJournal, StepsOverAMessageTheyDoNotFitAreJoinedAgainOrRefused)
{
    kavra::test::TempDir whole_home;
    kavra::test::TempDir told_home;
    auto whole = chats::LocalChats::open(whole_home.path());
    auto told = chats::LocalChats::open(told_home.path());
    const std::vector<Json> first = {text("Начало"), tool_use("t1"), thinking("мысль"), text("конец")};
    for (auto* store : {whole.get(), told.get()}) {
        ASSERT_TRUE(store->save_chat(question_chat(), std::nullopt));
        ASSERT_TRUE(write_run_message(*store, "c", "m", "mdl", std::string(status_streaming), snapshot(Step{first}),
                                      std::nullopt, 1700000000));
    }
    struct Row {
        std::string name;
        std::string content;
        std::string reasoning;
    };
    const std::vector<Row> rows = {
        {"content of other hands", "чужой текст", "мысль"},
        {"content that ends in the last text alone", "конец", "мысль"},
        {"reasoning of other hands", "Начало\n\nконец", "другая"},
        {"both empty", "", ""},
    };
    std::vector<Json> blocks = first;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(told->update_chat("c", [&](chats::LocalChat& chat) -> Result<void> {
            chat.messages.back().content = row.content;
            chat.messages.back().reasoning = row.reasoning;
            return {};
        }));
        blocks.push_back(text("ещё " + row.name));
        ASSERT_TRUE(write_run_message(*whole, "c", "m", "mdl", std::string(status_streaming), snapshot(Step{blocks}),
                                      std::nullopt, 1700000000));
        RunStep step{blocks.size() - 2, {blocks[blocks.size() - 2], blocks.back()}, 0, 0, 0};
        ASSERT_TRUE(journal_run_step(*told, "c", "m", "mdl", step, 1700000000));
        EXPECT_EQ(chat_bytes(*told), chat_bytes(*whole));
    }

    const std::string journal_before = read_text_file(told->journal_path("c")).value_or("");
    RunStep beyond{blocks.size() + 1, {text("x")}, 0, 0, 0};
    EXPECT_FALSE(journal_run_step(*told, "c", "m", "mdl", beyond, 1700000000));
    EXPECT_EQ(read_text_file(told->journal_path("c")).value_or(""), journal_before);
    RunStep fresh{1, {text("x")}, 0, 0, 0};
    EXPECT_FALSE(journal_run_step(*told, "c", "other", "mdl", fresh, 1700000000)) << "no such message yet";
    EXPECT_EQ(chat_bytes(*told), chat_bytes(*whole));
}

// A step that says where the last texts of the blocks it keeps are spares the writer a look
// through them; the writer still checks that the block it names holds such a text and looks
// for itself when not. Over a message whose texts were written by other hands, each way of
// telling gives what a write of the whole message gives.
TEST(RunJournal, AStepSayingWhereTheKeptTextsAreGivesWhatLookingGives)
{
    const std::vector<Json> first = {text("Начало"), tool_use("t1"), thinking("мысль"), text("конец"), tool_use("t2")};
    struct Told {
        std::string name;
        std::optional<RunStep::KeptTexts> kept_texts;
    };
    // The kept blocks are the first five: the last text is block 3, the last reasoning block 2.
    const std::vector<Told> ways = {
        {"not said", std::nullopt},
        {"said right", RunStep::KeptTexts{3, 2}},
        {"said past the kept blocks", RunStep::KeptTexts{7, 9}},
        {"said at blocks without such a text", RunStep::KeptTexts{1, 4}},
    };
    struct Row {
        std::string name;
        std::string content;
        std::string reasoning;
    };
    const std::vector<Row> rows = {
        {"texts as written", "Начало\n\nконец", "мысль"},
        {"content of other hands", "чужой текст", "мысль"},
        {"reasoning of other hands", "Начало\n\nконец", "другая"},
        {"both emptied", "", ""},
        {"reasoning emptied", "Начало\n\nконец", ""},
    };
    for (const Told& way : ways) {
        for (const Row& row : rows) {
            SCOPED_TRACE(way.name + ", " + row.name);
            kavra::test::TempDir whole_home;
            kavra::test::TempDir told_home;
            auto whole = chats::LocalChats::open(whole_home.path());
            auto told = chats::LocalChats::open(told_home.path());
            for (auto* store : {whole.get(), told.get()}) {
                ASSERT_TRUE(store->save_chat(question_chat(), std::nullopt));
                ASSERT_TRUE(write_run_message(*store, "c", "m", "mdl", std::string(status_streaming),
                                              snapshot(Step{first}), std::nullopt, 1700000000));
            }
            ASSERT_TRUE(told->update_chat("c", [&](chats::LocalChat& chat) -> Result<void> {
                chat.messages.back().content = row.content;
                chat.messages.back().reasoning = row.reasoning;
                return {};
            }));
            std::vector<Json> blocks = first;
            blocks.push_back(tool_result("t2", "ответ"));
            blocks.push_back(text("дальше"));
            ASSERT_TRUE(write_run_message(*whole, "c", "m", "mdl", std::string(status_streaming),
                                          snapshot(Step{blocks}), std::nullopt, 1700000000));
            RunStep step{first.size(), {blocks[5], blocks[6]}, 0, 0, 0, way.kept_texts};
            ASSERT_TRUE(journal_run_step(*told, "c", "m", "mdl", step, 1700000000));
            EXPECT_EQ(chat_bytes(*told), chat_bytes(*whole));
        }
    }
}

// A fold rewrites the whole chat file, so it waits until the journal is as large as the chat
// file: however long the chat, a step pays a share of the folds the size of the step. Until
// then the chat file stays as it was; past it, the journal goes into the chat file.
TEST(RunJournal, AFoldWaitsUntilTheJournalOutgrowsTheChatFile)
{
    kavra::test::TempDir home;
    auto store = chats::LocalChats::open(home.path());
    chats::LocalChat chat = question_chat();
    chats::LocalMessage earlier;
    earlier.id = "earlier";
    earlier.role = "assistant";
    earlier.status = "done";
    earlier.content = std::string(12u << 20, 'z');
    chat.messages.push_back(earlier);
    ASSERT_TRUE(store->save_chat(chat, std::nullopt));
    const auto chat_size = fs::file_size(store->chat_path("c"));
    ASSERT_GT(chat_size, chats::journal_fold_bytes);
    auto inode = [&] {
        struct stat st{};
        EXPECT_EQ(::stat(store->chat_path("c").c_str(), &st), 0);
        return st.st_ino;
    };
    const auto first_inode = inode();

    const std::string mb(1 << 20, 'y');
    std::vector<Json> blocks = {text("читаю")};
    bool folded = false;
    std::uintmax_t journal_before = 0;
    for (int i = 0; i < 20 && !folded; ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        blocks.push_back(tool_result("t" + std::to_string(i), mb));
        const std::size_t from = i == 0 ? 0 : blocks.size() - 1;
        RunStep step{from, std::vector<Json>(blocks.begin() + static_cast<std::ptrdiff_t>(from), blocks.end()), 0, 0, 0};
        ASSERT_TRUE(journal_run_step(*store, "c", "m", "mdl", step, 1));
        std::error_code error;
        const auto journal_size = fs::file_size(store->journal_path("c"), error);
        folded = inode() != first_inode;
        if (!folded) {
            EXPECT_LE(journal_size, chat_size) << "the journal passed the chat file unfolded";
        } else {
            EXPECT_FALSE(fs::exists(store->journal_path("c")));
            EXPECT_GT(journal_before + mb.size() + 4096, chat_size) << "folded well before the chat file's size";
        }
        journal_before = error ? 0 : journal_size;
    }
    EXPECT_TRUE(folded);
    auto reopened = chats::LocalChats::open(home.path());
    auto got = reopened->get_chat("c");
    ASSERT_TRUE(got);
    ASSERT_EQ(got->messages.size(), 3u);
    EXPECT_EQ(got->messages[2].blocks, blocks);
}

// A host that keeps the steps it is told and checks each against the run's state.
class StepHost final : public RunHost {
public:
    explicit StepHost(RunState& state) : state_(state) {}
    bool keep = true;
    std::vector<std::pair<std::size_t, std::size_t>> told;  // where each step starts, how many blocks it carries
    std::vector<Json> mirror;
    bool mirror_right = true;
    // Each step said where the last texts of the blocks it keeps are, as a look through them finds.
    bool kept_texts_right = true;

    boost::asio::awaitable<bool> save_step(RunStep step) override
    {
        std::optional<std::size_t> content;
        std::optional<std::size_t> reasoning;
        for (std::size_t i = std::min(mirror.size(), step.blocks_from); i-- > 0;) {
            if (!content && content_text_of(mirror[i]))
                content = i;
            if (!reasoning && reasoning_text_of(mirror[i]))
                reasoning = i;
        }
        kept_texts_right = kept_texts_right && step.kept_texts && step.kept_texts->content == content &&
                           step.kept_texts->reasoning == reasoning;
        told.emplace_back(step.blocks_from, step.blocks.size());
        mirror.resize(std::min(mirror.size(), step.blocks_from));
        mirror.insert(mirror.end(), step.blocks.begin(), step.blocks.end());
        mirror_right = mirror_right && mirror == state_.snapshot().blocks;
        co_return keep;
    }
    void emit(const AgentEvent&) override {}
    boost::asio::awaitable<void> save_message(std::string, RunSnapshot, std::optional<std::string>) override
    {
        co_return;
    }
    boost::asio::awaitable<Reply> ask(Json, std::string) override { co_return Reply{}; }
    void resolve_ask(const std::string&, Reply) override {}
    void remember_rule(std::string) override {}
    void save_todos(Json) override {}
    void sign_out() override {}
    std::vector<std::string> take_steers() override { return {}; }
    bool has_steers() override { return false; }

private:
    RunState& state_;
};

// Answers each call with the next scripted list of events.
class ListModel final : public ModelCall {
public:
    std::vector<std::vector<llm::StreamEvent>> turns;
    boost::asio::awaitable<void> stream(ModelRequest, StreamSink sink) override
    {
        if (next_ < turns.size()) {
            for (const auto& event : turns[next_])
                sink(event);
        }
        ++next_;
        co_return;
    }

private:
    std::size_t next_ = 0;
};

// Runs the real loop over `model`'s turns with `host`; what the run ended with (none when it
// finished).
std::optional<std::string> run_steps(std::shared_ptr<ListModel> model, StepHost& host, RunState& state)
{
    llm::ProviderTarget target{*Url::parse("http://127.0.0.1:9/")};
    target.format = llm::ApiFormat::anthropic;
    RunParams params(std::move(target));
    params.chat_id = "c";
    params.msg_id = "m";
    params.model = "mdl";
    params.mode = std::make_shared<ModeWatch>(PermissionMode::bypass);
    params.local_folder = "/src";
    params.history = {llm::ChatMessage{"user", "Разберись", {}, {}}};
    params.services = std::make_shared<AgentServices>();
    params.services->model = std::move(model);
    LoopSeams seams;
    seams.handle_tool_call = [](const ToolCallContext&, const ToolCall& call) -> boost::asio::awaitable<ToolOutcome> {
        co_return ToolOutcome::ok("содержимое " + call.id);
    };
    boost::asio::io_context io;
    std::optional<std::string> ended = "не закончился";
    boost::asio::co_spawn(io, run_loop(params, host, state, seams),
                          [&](std::exception_ptr failure, std::optional<std::string> result) {
                              ended = failure ? std::optional<std::string>("исключение") : result;
                          });
    io.run();
    return ended;
}

// A step carries the blocks added since the last step the host kept and the last one it had
// when that is text that may have grown; a block changed in place earlier (a thinking block that got its
// signature later) takes the step back to it; a step the host did not keep makes the next one
// carry every block.
TEST(RunSteps, AStepCarriesWhatChangedSinceTheLastKeptStep)
{
    struct Row {
        std::string name;
        bool keep;
        std::vector<std::pair<std::size_t, std::size_t>> told;
    };
    const std::vector<Row> rows = {
        {"kept", true, {{0, 2}, {2, 1}, {0, 5}, {5, 1}, {6, 1}}},
        {"not kept", false, {{0, 2}, {0, 3}, {0, 5}, {0, 6}, {0, 7}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto model = std::make_shared<ListModel>();
        model->turns = {
            {Reasoning{"думаю"}, ToolUse{"t1", "Read", Json{{"file_path", "/a"}}}, Done{"tool_use"}},
            {Delta{"смотрю дальше"}, Signature{"подпись"}, ToolUse{"t2", "Read", Json{{"file_path", "/b"}}}, Done{"tool_use"}},
            {Delta{"готово"}, Done{"end_turn"}},
        };
        RunState state;
        StepHost host(state);
        host.keep = row.keep;
        const std::optional<std::string> ended = run_steps(model, host, state);
        EXPECT_EQ(ended, std::nullopt);
        EXPECT_EQ(host.told, row.told);
        EXPECT_TRUE(host.mirror_right) << "a step left the host's copy unlike the run's blocks";
        EXPECT_TRUE(host.kept_texts_right);
    }
}

// Where the last texts of the kept blocks are is counted as blocks are added, so it must follow
// every way the blocks change: reasoning and text that hold nothing but spaces, text recast as
// reasoning (its block taken back), a signature given to an earlier reasoning block, steps the
// host did not keep.
TEST(RunSteps, AStepSaysWhereTheLastTextsOfTheKeptBlocksAre)
{
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "kept" : "not kept");
        auto model = std::make_shared<ListModel>();
        model->turns = {
            {Reasoning{"думаю"}, ToolUse{"t1", "Read", Json{{"file_path", "/a"}}}, Done{"tool_use"}},
            {Delta{"  "}, Reasoning{" "}, ToolUse{"t2", "Read", Json{{"file_path", "/b"}}}, Done{"tool_use"}},
            {Delta{"смотрю"}, Recast{"смотрю"}, ToolUse{"t3", "Read", Json{{"file_path", "/c"}}}, Done{"tool_use"}},
            {Delta{"нашёл"}, Reasoning{"ещё"}, ToolUse{"t4", "Read", Json{{"file_path", "/d"}}}, Done{"tool_use"}},
            {Signature{"подпись"}, ToolUse{"t5", "Read", Json{{"file_path", "/e"}}}, Done{"tool_use"}},
            {Delta{"итог"}, Done{"end_turn"}},
        };
        RunState state;
        StepHost host(state);
        host.keep = keep;
        const std::optional<std::string> ended = run_steps(model, host, state);
        EXPECT_EQ(ended, std::nullopt);
        EXPECT_GE(host.told.size(), 11u);
        EXPECT_TRUE(host.mirror_right) << "a step left the host's copy unlike the run's blocks";
        EXPECT_TRUE(host.kept_texts_right);
    }
}

class RunJournalDispatchTest : public kavra::test::AgentDispatchTest {
protected:
    RunJournalDispatchTest()
        : AgentDispatchTest("Прочитай файл")
    {
        kavra::test::write_file(project.path() / "a.txt", "содержимое файла");
    }
};

// local_chat_get through the dispatcher while the run waits for the model sees the last step.
TEST_F(RunJournalDispatchTest, ChatGetMidRunSeesTheLastStep)
{
    auto gate = std::make_shared<kavra::test::Gate>();
    fakes.model->add_turn({Delta{"Сейчас прочитаю"},
                           ToolUse{"t1", "Read", Json{{"file_path", (project.path() / "a.txt").string()}}},
                           Usage{120, 7}, Done{"tool_use"}});
    fakes.model->add_turn({gate, Delta{"Готово"}, Done{"end_turn"}});
    install(loop_seams());
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(harness.pump_until([&] { return gate->reached(); }));

    auto got = harness.invoke("local_chat_get", Json{{"id", "c1"}});
    ASSERT_TRUE(got.ok()) << got.error.value_or("");
    const Json* answer = nullptr;
    for (const auto& message : (*got.result)["messages"])
        if (message.value("id", "") == "m1")
            answer = &message;
    ASSERT_NE(answer, nullptr) << got.result->dump();
    EXPECT_EQ(answer->value("status", ""), "streaming");
    EXPECT_EQ(answer->value("content", ""), "Сейчас прочитаю");
    const Json& blocks = (*answer)["blocks"];
    ASSERT_EQ(blocks.size(), 3u) << blocks.dump();
    EXPECT_EQ(blocks[2].value("type", ""), "tool_result");
    EXPECT_NE(blocks[2].dump().find("содержимое файла"), std::string::npos);
    EXPECT_TRUE(fs::exists(store().journal_path("c1"))) << "the steps went to the journal";

    gate->release();
    ASSERT_TRUE(wait_for("end"));
    EXPECT_FALSE(fs::exists(store().journal_path("c1")));
    auto reopened = chats::LocalChats::open(harness.home());
    auto chat = reopened->get_chat("c1");
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->messages.back().status, "done");
    EXPECT_EQ(chat->messages.back().content, "Сейчас прочитаю\n\nГотово");
}

}  // namespace
}  // namespace kavra::agent
