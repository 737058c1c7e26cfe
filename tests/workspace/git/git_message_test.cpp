/*
 * Drives the git_message command end to end against a scripted HTTP server that plays the model.
 * Each test shapes a small repository, mostly queues the reply the server will stream, calls the
 * command, then checks the returned text or error and the request the server recorded. The fixture
 * registers the provider and makes the repository before each test, so a test only has to create
 * the change to describe.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "git_fixture.hpp"
#include "support/scripted_http_server.hpp"
#include "workspace/git/commit_message.hpp"

namespace kavra::test {
namespace {

// Builds a whole streamed answer: one content event, one stop event and the end mark. Dumping the
// text through Json escapes its newlines and quotes, so it cannot break the one-line data event.
std::string openai_reply(const std::string& text)
{
    return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":" + Json(text).dump()
           + "}}]}\n\n"
             "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
             "data: [DONE]\n\n";
}

// Pins the prompt by characters and by UTF-8 bytes; the two differ because the text is not plain
// ASCII. An edit to the prompt has to update both numbers.
TEST(CommitMessageText, SystemTextIsExact)
{
    EXPECT_EQ(text::char_count(workspace::commit_message_system_text), 371u);
    EXPECT_EQ(workspace::commit_message_system_text.size(), 670u);
}

class GitMessageTest : public GitFixture {
protected:
    AppHarness::Options options() override
    {
        AppHarness::Options options;
        options.timing.model_wait = std::chrono::seconds(5);
        options.timing.model_retry_waits = {std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                            std::chrono::milliseconds(1)};
        return options;
    }

    void SetUp() override
    {
        GitFixture::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it is checked
        // before its state is used.
        if (HasFatalFailure())
            return;
        add_provider("p1", server_.base() + "/v1");
        repo_ = make_repo("r");
    }

    void add_provider(const std::string& id, const std::string& base)
    {
        Json provider = {{"id", id}, {"name", "Local"}, {"format", "openai"}, {"baseUrl", base}};
        ok("provider_save", {{"provider", provider}, {"apiKey", "sk-12345"}});
    }

    Outcome message(const std::string& provider = "p1")
    {
        // The spaces around m1 are deliberate: a later test expects the request to carry the
        // trimmed name.
        return call("git_message", {{"repo", repo_.string()}, {"providerId", provider}, {"model", " m1 "}});
    }

    // The user text of the last request.
    std::string user_text()
    {
        auto requests = server_.requests();
        if (requests.empty())
            return "";
        Json body = Json::parse(requests.back().body);
        return body["messages"][1]["content"].get<std::string>();
    }

    ScriptedHttpServer server_;
    fs::path repo_;
};

TEST_F(GitMessageTest, DescribesTheStagedDiffElseTheUnstagedOne)
{
    // Leaves two separate changes after commit e: s2 staged in base.txt and unstaged in extra.txt,
    // so the text sent shows which diff was taken.
    sh("echo staged > base.txt && git add base.txt && echo other > extra.txt && git add extra.txt && git commit -qm e"
       " && echo s2 > base.txt && git add base.txt && echo unstaged > extra.txt",
       repo_);
    server_.push(ScriptedReply::sse({openai_reply("Fix x")}));
    Outcome outcome = message();
    ASSERT_TRUE(outcome.ok()) << outcome.error.value_or("");
    EXPECT_EQ(*outcome.result, "Fix x");
    std::string text = user_text();
    EXPECT_TRUE(text.starts_with("Дифф:\n```diff\n")) << text;
    EXPECT_NE(text.find("+s2"), std::string::npos);
    EXPECT_EQ(text.find("+unstaged"), std::string::npos);

    // Committing empties the index, so only the change in extra.txt is left to describe.
    sh("git commit -qm s", repo_);
    message();
    text = user_text();
    EXPECT_NE(text.find("+unstaged"), std::string::npos) << text;

    const auto request = Json::parse(server_.requests().back().body);
    EXPECT_EQ(request["model"], "m1");
    EXPECT_EQ(request["messages"].size(), 2u);
    EXPECT_EQ(request["messages"][0], (Json{{"role", "system"}, {"content", workspace::commit_message_system_text}}));
    EXPECT_EQ(request["max_tokens"], 400);
    for (const char* absent : {"temperature", "tools", "reasoning_effort", "thinking", "tool_choice"})
        EXPECT_FALSE(request.contains(absent)) << absent;
}

TEST_F(GitMessageTest, OnlyUntrackedFilesSendNothing)
{
    write_file(repo_ / "new.txt", "n");
    Outcome outcome = message();
    EXPECT_EQ(outcome.error.value_or(""), "нет изменений для коммита");
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(GitMessageTest, LongDiffIsCutToItsFirstCharacters)
{
    std::string big;
    while (text::char_count(big) < 70000)
        big += "строка длинного файла номер " + std::to_string(big.size()) + "\n";
    write_file(repo_ / "base.txt", big);
    server_.push(ScriptedReply::sse({openai_reply("Big")}));
    message();
    // The expected text comes from git itself. The cut counts characters, not bytes: Cyrillic
    // letters take two bytes each, so a byte cut would stop far earlier. The closing fence is
    // added after the 60000 characters.
    const std::string diff = sh("LC_ALL=C git diff --no-color --stat --patch", repo_);
    EXPECT_EQ(user_text(), "Дифф:\n```diff\n" + std::string(text::take_chars(diff, 60000)) + "\n```");
}

TEST_F(GitMessageTest, RepliesAreCleaned)
{
    sh("echo 2 > base.txt", repo_);
    struct Row {
        const char* reply;
        const char* result;
    };
    // Only the backticks of a fence go, so a language word stays as text; quotes and the body are
    // kept, and a think block is dropped.
    const std::vector<Row> rows = {
        {"```\nFix x\n```", "Fix x"},
        {"```diff\nFix\n```", "diff\nFix"},
        {"\"Fix\"", "\"Fix\""},
        {"Fix\n\n- a\n- b", "Fix\n\n- a\n- b"},
        {"<think>plan</think>Fix", "Fix"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reply);
        server_.push(ScriptedReply::sse({openai_reply(row.reply)}));
        Outcome outcome = message();
        EXPECT_EQ(outcome.result.value_or(Json()), row.result) << outcome.error.value_or("");
    }
    // A fence around nothing cleans to an empty text, which is reported as no answer.
    server_.push(ScriptedReply::sse({openai_reply("  ``` \n ```  ")}));
    EXPECT_EQ(message().error.value_or(""), "модель не ответила");
}

TEST_F(GitMessageTest, FailuresOfTheCallComeBack)
{
    sh("echo 2 > base.txt", repo_);
    // The server echoes the key saved by add_provider; the error shown must mask it but keep the
    // words around it.
    server_.push(ScriptedReply::json(401, R"({"error":{"message":"bad key sk-12345 given"}})"));
    std::string error = message().error.value_or("");
    EXPECT_NE(error.find("bad key *** given"), std::string::npos) << error;
    EXPECT_EQ(error.find("sk-12345"), std::string::npos) << error;

    RefusingPort refusing;
    add_provider("gone", "http://127.0.0.1:" + std::to_string(refusing.port()) + "/v1");
    error = message("gone").error.value_or("");
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error, "модель не ответила");
}

}  // namespace
}  // namespace kavra::test
