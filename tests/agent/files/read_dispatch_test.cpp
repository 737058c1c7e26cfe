// The Read tool as a run calls it, at paths that are not plain files of the project: each
// answers at once with a Russian refusal or the file's text, and nothing waits for a writer
// or reads without bound.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "support/agent/agent_dispatch_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kavra::agent {
namespace {

using namespace llm::event;

class ReadDispatchTest : public kavra::test::AgentDispatchTest {
protected:
    ReadDispatchTest()
        : AgentDispatchTest("Прочитай файлы")
    {
    }

    // The answer's tool results by call id: {text, is_error}.
    std::map<std::string, std::pair<std::string, bool>> results()
    {
        std::map<std::string, std::pair<std::string, bool>> out;
        for (const Json& block : answer().blocks)
            if (block.value("type", "") == "tool_result")
                out[block.value("tool_use_id", "")] = {block.value("content", ""), block.value("is_error", false)};
        return out;
    }

    kavra::test::TempDir outside;
};

TEST_F(ReadDispatchTest, PathsThatAreNoPlainFileAnswerAtOnce)
{
    const auto root = project.path();
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
    std::filesystem::create_directories(root / "dir");
    kavra::test::write_file(outside / "secret.txt", "снаружи\n");
    std::filesystem::create_symlink(outside / "secret.txt", root / "outside-link");
    std::filesystem::create_symlink("/dev/zero", root / "zero-link");

    struct Row {
        const char* name;
        std::string path;
        std::string text;
        bool is_error;
    };
    const std::string shown = root.string();
    const Row rows[] = {
        // A device that never ends: refused on its descriptor, not read until memory runs out.
        {"/dev/zero", "/dev/zero", "/dev/zero — не обычный файл", true},
        // No writer ever comes: opening must not wait for one.
        {"FIFO in the project", "pipe", shown + "/pipe — не обычный файл", true},
        {"folder", "dir", shown + "/dir — это папка; список файлов даёт Glob или команда ls", true},
        // Links are followed, as FileOps promises; what they reach is judged as itself.
        {"link to a file outside", "outside-link", "     1\tснаружи\n", false},
        {"link to /dev/zero", "zero-link", shown + "/zero-link — не обычный файл", true},
    };
    kavra::test::ScriptTurn calls;
    for (std::size_t i = 0; i < std::size(rows); ++i)
        calls.push_back(ToolUse{"r" + std::to_string(i), "Read", Json{{"file_path", rows[i].path}}});
    calls.push_back(Done{"tool_use"});
    fakes.model->add_turn(std::move(calls));
    fakes.model->add_turn({Delta{"Прочитал"}, Done{"end_turn"}});

    ASSERT_TRUE(start("p", Json{{"mode", "bypass"}}).ok());
    ASSERT_TRUE(wait_for("end"));
    EXPECT_EQ(texts("end").back(), R"({"type":"end","chatId":"c1","msgId":"m1","status":"done","error":null,"notes":[]})");

    const auto got = results();
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        const auto found = got.find("r" + std::to_string(i));
        ASSERT_NE(found, got.end());
        EXPECT_EQ(found->second.first, rows[i].text);
        EXPECT_EQ(found->second.second, rows[i].is_error);
    }
}

}  // namespace
}  // namespace kavra::agent
