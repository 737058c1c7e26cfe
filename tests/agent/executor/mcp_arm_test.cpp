// Calls of MCP tools as the program runs them: agent_start through the real dispatcher, a
// scripted model calling an announced tool, and a scripted MCP session behind the real arm.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "agent/tools/shell/clip_output.hpp"
#include "support/agent/agent_dispatch_fixture.hpp"

namespace kavra::agent {
namespace {

using namespace llm::event;
namespace asio = boost::asio;

// Announces the tool "t" of the server "x"; each call answers what the test scripted for the
// call's input field "case", and is recorded.
class ScriptedMcpSession final : public McpSession {
public:
    struct Call {
        std::string server;
        std::string tool;
        Json arguments;
    };

    // Read in call_tool without the mutex, unlike calls_, so a test has to fill it before it
    // starts the run.
    std::map<std::string, Result<Json>> answers;

    asio::awaitable<Result<std::vector<std::string>>> server_names() override
    {
        co_return std::vector<std::string>{"x"};
    }
    asio::awaitable<Result<std::vector<McpTool>>> connect_server(std::string) override
    {
        // Server "x" and tool "t" are the two parts of the name mcp__x__t that run_cases lets the
        // model call.
        co_return std::vector<McpTool>{McpTool{"x", "t", "Тест", Json{{"type", "object"}}, true}};
    }
    asio::awaitable<Result<Json>> call_tool(std::string server, std::string tool, Json arguments) override
    {
        // Copied out first, because arguments is moved into the record below and could not be read
        // reliably afterwards.
        const std::string key = arguments.value("case", "");
        {
            // The inner scope releases the lock as soon as the call is recorded, before the answer
            // is looked up.
            std::lock_guard held(mutex_);
            calls_.push_back(Call{std::move(server), std::move(tool), std::move(arguments)});
        }
        auto it = answers.find(key);
        // A case without a scripted answer comes back as a failed call, so a mistyped name shows
        // up in the result text.
        if (it == answers.end())
            co_return Error("нет ответа для «" + key + "»");
        co_return it->second;
    }
    // Returns a copy made under the lock, so the caller can walk it without holding the mutex.
    std::vector<Call> calls() const
    {
        std::lock_guard held(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

class ScriptedMcp final : public McpService {
public:
    // Hands out the same session each time, so the answers a test scripts and the calls it reads
    // back belong to the session the run uses.
    std::shared_ptr<McpSession> new_session(const std::filesystem::path&) override { return session; }
    std::shared_ptr<ScriptedMcpSession> session = std::make_shared<ScriptedMcpSession>();
};

class McpArmDispatchTest : public kavra::test::AgentDispatchTest {
protected:
    McpArmDispatchTest()
    {
        // The member initializer of mcp runs before this body, so the pointer is already set when
        // the lambda reads it.
        install(loop_seams(), [this](AgentServices& services) { services.mcp = mcp; });
    }

    // One model turn calling "mcp__x__t" once per case, in order, then a closing answer; the
    // run's tool_result blocks by call id.
    std::map<std::string, Json> run_cases(const std::vector<std::string>& cases)
    {
        // All calls go into one turn and are told apart by id, "tu-" plus the case name. Case
        // names must therefore be unique: a repeated one would overwrite the earlier block in the
        // result map.
        kavra::test::ScriptTurn calls;
        for (const std::string& name : cases)
            calls.push_back(ToolUse{"tu-" + name, "mcp__x__t", Json{{"case", name}}});
        calls.push_back(Done{"tool_use"});
        fakes.model->add_turn(std::move(calls));
        // After the tool results the loop asks the model again, so a second turn has to be there
        // to end the run.
        fakes.model->add_turn({Delta{"Готово"}, Done{"end_turn"}});
        // Bypass mode lets the external tool run without a permission question, which nothing here
        // would answer. EXPECT is used since the ASSERT macros do not compile in a function that
        // returns a value.
        EXPECT_TRUE(start("p", Json{{"mode", "bypass"}}).ok());
        EXPECT_TRUE(wait_for("end"));
        std::map<std::string, Json> results;
        for (const Json& block : answer().blocks)
            if (block.value("type", "") == "tool_result")
                results[block.value("tool_use_id", "")] = block;
        return results;
    }

    std::shared_ptr<ScriptedMcp> mcp = std::make_shared<ScriptedMcp>();
};

Json text_part(const std::string& text)
{
    return Json{{"type", "text"}, {"text", text}};
}

Json content_of(std::vector<Json> parts)
{
    return Json{{"content", Json(std::move(parts))}};
}

// Appends whole pieces, so a character of several bytes is never cut in the middle.
std::string repeated(std::string_view piece, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

TEST_F(McpArmDispatchTest, ServerResultsBecomeTextForTheModel)
{
    // 70,000 characters against the limit of 60,000 used below leave 10,000 to drop. The letter
    // takes two bytes in UTF-8, so counting bytes instead of characters would give another number.
    const std::string long_text = repeated("я", 70'000);
    struct Row {
        // Serves as the key of the scripted answer and as part of the call id, too.
        std::string name;
        Result<Json> answer;
        std::string text;
        // Set both for a server result whose isError is the boolean true and for a call that
        // failed outright. Only the failed call gets the server's name put in front of its
        // message.
        bool is_error;
    };
    // Parts are joined by line breaks. A resource gives its text, else its uri, else a
    // placeholder. Parts of unknown or missing type leave no line, but a text part whose text is
    // no string leaves an empty one: the four-part row drops two, keeps an empty line and "z", and
    // so gives "\nz".
    const std::vector<Row> rows = {
        {"text-image-text",
         content_of({text_part("a"), Json{{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}}, text_part("b")}),
         "a\n[картинка]\nb", false},
        {"audio", content_of({Json{{"type", "audio"}, {"data", "AAAA"}}}), "[аудио]", false},
        {"resource with text",
         content_of({Json{{"type", "resource"}, {"resource", {{"uri", "file:///a"}, {"text", "тело"}}}}}), "тело", false},
        {"resource uri only", content_of({Json{{"type", "resource"}, {"resource", {{"uri", "file:///a"}}}}}),
         "file:///a", false},
        {"resource fields on the part", content_of({Json{{"type", "resource"}, {"uri", "file:///b"}}}), "file:///b",
         false},
        {"resource with neither", content_of({Json{{"type", "resource"}, {"resource", Json::object()}}}), "[ресурс]",
         false},
        {"resource link", content_of({Json{{"type", "resource_link"}, {"uri", "file:///c"}, {"name", "c"}}}),
         "file:///c", false},
        {"unknown parts and a text that is no string",
         content_of({Json{{"type", "video"}}, Json{{"text", "без типа"}}, Json{{"type", "text"}, {"text", 5}},
                     text_part("z")}),
         "\nz", false},
        {"structured content only", Json{{"structuredContent", {{"b", 1}, {"a", Json::array({2})}}}},
         "{\n  \"a\": [\n    2\n  ],\n  \"b\": 1\n}", false},
        {"parts win over structured content", Json{{"content", Json::array({text_part("a")})}, {"structuredContent", {{"b", 1}}}},
         "a", false},
        {"neither", Json::object(), "(инструмент ничего не вернул)", false},
        {"blank text", content_of({text_part(" \n\t ")}), "(инструмент ничего не вернул)", false},
        {"error result", Json{{"isError", true}, {"content", Json::array({text_part("bad")})}}, "bad", true},
        {"error flag that is no boolean", Json{{"isError", "true"}, {"content", Json::array({text_part("ok")})}}, "ok", false},
        {"over the limit", content_of({text_part(long_text)}), clip_hook_output(long_text, 60'000), false},
        {"server disabled", Error("MCP-сервер «x» выключен"), "MCP-сервер «x»: MCP-сервер «x» выключен", true},
        {"tool gone", Error("на MCP-сервере «x» нет инструмента «t»"),
         "MCP-сервер «x»: на MCP-сервере «x» нет инструмента «t»", true},
    };
    // Keeps the order of the rows, so that calls[0] can be compared with rows[0] at the end.
    std::vector<std::string> names;
    for (const Row& row : rows) {
        mcp->session->answers.insert_or_assign(row.name, row.answer);
        names.push_back(row.name);
    }

    const auto results = run_cases(names);

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto found = results.find("tu-" + row.name);
        // Has to stop the test here, since the iterator is dereferenced next.
        ASSERT_NE(found, results.end());
        const Json& block = found->second;
        EXPECT_EQ(block.value("content", ""), row.text);
        EXPECT_EQ(block.value("is_error", false), row.is_error);
        // The block names the server and the tool separately, not by the joined name the model
        // used.
        EXPECT_EQ(block.value("meta", Json()), Json({{"server", "x"}, {"tool", "t"}}));
        // Holds for the row with a picture as well: the model gets the placeholder text and the
        // block carries no image.
        EXPECT_FALSE(block.contains("image"));
    }
    // The clipped form keeps both ends and says how much was left out.
    const std::string clipped = results.at("tu-over the limit").value("content", "");
    // The expected text of this row came from clip_hook_output itself, so the marker is checked
    // once more against a literal.
    EXPECT_NE(clipped.find("\n… [пропущено 10000 символов] …\n"), std::string::npos);

    // The server gets the tool's own name and the call's input as the model gave it.
    const auto calls = mcp->session->calls();
    // Guards the indexing below and shows that each case reached the server exactly once, the
    // failing ones included.
    ASSERT_EQ(calls.size(), rows.size());
    EXPECT_EQ(calls[0].server, "x");
    EXPECT_EQ(calls[0].tool, "t");
    EXPECT_EQ(calls[0].arguments, Json({{"case", rows[0].name}}));
    EXPECT_EQ(answer().status, "done");
}

}  // namespace
}  // namespace kavra::agent
