#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/runtime/history.hpp"
#include "agent/runtime/instructions.hpp"
#include "agent/tools/local_files.hpp"
#include "core/runtime.hpp"
#include "support/temp_dir.hpp"

namespace kavra::agent {
namespace {

namespace fs = std::filesystem;

const std::string header =
    "Инструкции проекта — файлы из папки проекта и папок выше. Соблюдай их: они главнее общих привычек, "
    "а у вложенной папки — главнее, чем у внешней.";

class InstructionsTest : public ::testing::Test {
protected:
    std::optional<std::string> collect(const fs::path& project)
    {
        LocalFiles files(runtime, project);
        return asio::co_spawn(runtime.executor(), collect_instructions(files, project, home.path(), false),
                              asio::use_future)
            .get();
    }
    Runtime runtime{Runtime::Threads{1, 1}};
    test::TempDir home;
};

TEST_F(InstructionsTest, FoldersUpToTheHomeOuterFirst)
{
    auto inner = home / "a" / "b";
    fs::create_directories(inner / ".claude");
    test::write_file(home / "AGENTS.md", "home itself is never read");
    test::write_file(home / "a" / "AGENTS.md", "outer");
    test::write_file(inner / ".claude" / "CLAUDE.md", "\xEF\xBB\xBFinner\r\nline");
    test::write_file(inner / "AGENTS.md", "  same  ");
    test::write_file(inner / "CLAUDE.md", "same\n");
    test::write_file(inner / "CLAUDE.local.md", "bad \xff utf8");

    auto text = collect(inner);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, header + "\n\n## " + (home / "a" / "AGENTS.md").string() + "\nouter" + "\n\n## "
                         + (inner / "AGENTS.md").string() + "\n  same" + "\n\n## "
                         + (inner / ".claude/CLAUDE.md").string() + "\ninner\nline");
    EXPECT_FALSE(collect(home.path())) << "the home folder itself reads none";
    EXPECT_EQ(instruction_folders("/srv/x", fs::path("/home/u"), false),
              (std::vector<fs::path>{"/srv", "/srv/x"}));
    EXPECT_EQ(instruction_folders("/srv/x", fs::path("/home/u"), true), (std::vector<fs::path>{"/srv/x"}));
}

TEST(InstructionsBudget, LargeFilesAreCutAtALineEnd)
{
    std::string line(99, 'x');
    std::string big;
    for (int i = 0; i < 1000; ++i)
        big += line + "\n";  // 100,000 characters, 1,000 lines
    auto text = compose_instructions({{"/p/AGENTS.md", big}, {"/p/CLAUDE.md", big}, {"/p/CLAUDE.local.md", "small"}});
    ASSERT_TRUE(text);
    // The first file keeps 400 whole lines (its first 40,000 characters end with a line
    // break), the second the rest of the 60,000 budget: 200 lines, leaving 0 for the third.
    std::string first_kept;
    for (int i = 0; i < 400; ++i)
        first_kept += line + "\n";
    std::string second_kept;
    for (int i = 0; i < 200; ++i)
        second_kept += line + "\n";
    std::string expected = header + "\n\n## /p/AGENTS.md\n" + first_kept.substr(0, first_kept.size() - 1)
                           + "\n… (это начало файла: дальше ещё 600 строк — прочитай их сам: Read /p/AGENTS.md с offset 401)"
                           + "\n\n## /p/CLAUDE.md\n" + second_kept.substr(0, second_kept.size() - 1)
                           + "\n… (это начало файла: дальше ещё 800 строк — прочитай их сам: Read /p/CLAUDE.md с offset 201)"
                           + "\n\n## /p/CLAUDE.local.md\n(не поместился — прочитай его сам инструментом Read)";
    EXPECT_TRUE(*text == expected) << "the composed text differs (sizes " << text->size() << " and " << expected.size()
                                   << ")";
    EXPECT_FALSE(compose_instructions({}));
}

TEST(InstructionsBudget, CountsCharactersNotBytes)
{
    std::string cyrillic;
    for (int i = 0; i < 45000; ++i)
        cyrillic += "ж";
    auto text = compose_instructions({{"/p/AGENTS.md", cyrillic}});
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("дальше ещё 1 строк — прочитай их сам: Read /p/AGENTS.md с offset 1)"), std::string::npos);
}

TEST(History, TakesEarlierDoneAnswersAndUserMessages)
{
    auto msg = [](std::string id, std::string role, std::string status, std::string content) {
        chats::LocalMessage m;
        m.id = std::move(id);
        m.role = std::move(role);
        m.status = std::move(status);
        m.content = std::move(content);
        return m;
    };
    auto files = msg("a3", "assistant", "done", " ");
    files.attachments = {chats::Attachment{"/x/a.png", "a.png", "image/png", 1},
                         chats::Attachment{"/x/b.pdf", "b.pdf", "application/pdf", 2}};
    std::vector<chats::LocalMessage> messages = {
        msg("u1", "user", "", "hello"),         msg("a1", "assistant", "error", "failed"),
        msg("a2", "assistant", "stopped", "half"), msg("s", "system", "", "sys"),
        files,                                   msg("a4", "assistant", "streaming", "live"),
        msg("m1", "assistant", "streaming", ""), msg("u2", "user", "", "after"),
    };
    auto history = history_to_messages(messages, "m1");
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].content, "hello");
    EXPECT_EQ(history[1].content, "half");
    EXPECT_EQ(history[2].content, "[Готово — в ответе файлы: a.png, b.pdf]");
    EXPECT_EQ(history[2].attachments.size(), 2u);
}

}  // namespace
}  // namespace kavra::agent
