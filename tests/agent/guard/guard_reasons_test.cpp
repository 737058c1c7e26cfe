#include "agent/guard/guard_reasons.hpp"

#include <gtest/gtest.h>

#include "guard_fixture.hpp"

namespace kavra::guard {
namespace {

using testing::GuardFixture;

const std::string P(testing::kProject);
const std::string H(testing::kHome);

TEST(GuardReasonsTest, FileAndDesktopTools)
{
    struct Row {
        const char* name;
        std::string tool;
        Json input;
        std::vector<std::string> rules;
        std::vector<std::string> reasons;
    };
    const Row rows[] = {
        {"secrets in the project", "Read", {{"file_path", P + "/.env"}}, {}, {"чтение секретов (" + P + "/.env)"}},
        {"example file in the project", "Read", {{"file_path", P + "/.env.example"}}, {}, {}},
        {"example file outside", "Read", {{"file_path", "/srv/.env.example"}}, {},
         {"чтение за пределами папки проекта (/srv/.env.example)"}},
        {"cargo registry", "Read", {{"file_path", "~/.cargo/registry/x.rs"}}, {}, {}},
        {"system header", "Grep", {{"path", "/usr/include/stdio.h"}}, {}, {}},
        {"cargo bin", "Read", {{"file_path", "~/.cargo/bin/x"}}, {},
         {"чтение за пределами папки проекта (" + H + "/.cargo/bin/x)"}},
        {"granted by a Guard rule", "Read", {{"file_path", "~/.cargo/bin/x"}}, {"Guard(чтение вне папки проекта|sudo)"}, {}},
        {"granted by Read", "Read", {{"file_path", "~/.cargo/bin/x"}}, {"Read"}, {}},
        {"secrets stay with Read", "Read", {{"file_path", P + "/.env"}}, {"Read", "Guard(чтение вне папки проекта)"},
         {"чтение секретов (" + P + "/.env)"}},
        {"blank piece grants nothing", "Read", {{"file_path", "/srv/x"}}, {"Guard( чтение вне папки проекта)"},
         {"чтение за пределами папки проекта (/srv/x)"}},
        {"git config", "Write", {{"file_path", P + "/.git/config"}}, {}, {"правка служебных файлов git (" + P + "/.git/config)"}},
        {"temporary file", "Write", {{"file_path", "/tmp/x"}}, {}, {}},
        {"source file", "Edit", {{"file_path", "src/a.c"}}, {}, {}},
        {"outside", "Write", {{"file_path", "/etc/hosts"}}, {}, {"запись за пределами папки проекта (/etc/hosts)"}},
        {"secrets write", "Edit", {{"file_path", "~/.ssh/config"}}, {}, {"запись в файл с секретами (" + H + "/.ssh/config)"}},
        {"no path", "Read", Json::object(), {}, {}},
        {"blank file_path, usable path", "Glob", {{"file_path", "  "}, {"path", "/srv"}}, {},
         {"чтение за пределами папки проекта (/srv)"}},
        {"input not an object", "Read", Json::array({"/etc/x"}), {}, {}},
        {"click", "Computer", {{"action", "left_click"}}, {}, {"управление мышью и клавиатурой"}},
        {"no action", "Computer", Json::object(), {}, {"управление мышью и клавиатурой"}},
        {"action not a string", "Computer", {{"action", 3}}, {}, {"управление мышью и клавиатурой"}},
        {"screenshot", "Computer", {{"action", "screenshot"}}, {}, {}},
        {"page script", "Browser", {{"action", "eval"}}, {}, {"выполнение скрипта на странице"}},
        {"navigate", "Browser", {{"action", "navigate"}}, {}, {}},
        {"web fetch", "WebFetch", {{"url", "http://x"}}, {}, {}},
        {"tool names are case-sensitive", "read", {{"file_path", "/etc/x"}}, {}, {}},
        {"bash", "Bash", {{"command", "echo hi > /etc/motd; cat < ~/.ssh/id_rsa"}}, {},
         {"запись за пределами папки проекта (/etc/motd)", "чтение секретов (~/.ssh/id_rsa)"}},
        {"bash filtered", "Bash", {{"command", "echo hi > /etc/motd; cat < ~/.ssh/id_rsa"}},
         {"Guard(запись вне папки проекта|работу с секретами)"}, {}},
        {"bash without command", "Bash", {{"command", 5}}, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GuardFixture fixture;
        EXPECT_EQ(guard_reasons(row.tool, row.input, fixture.context, row.rules), row.reasons);
    }
}

}  // namespace
}  // namespace kavra::guard
