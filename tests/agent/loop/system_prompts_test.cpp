/*
 * Holds the system prompts to their exact wording, for a folder on this computer, for a remote
 * folder and for plan mode. The expected texts are written out here, so a change of wording in the
 * prompt builders has to be repeated in this file. The local and remote builders are checked on
 * their own first; environment_prompt is then compared with their output, since its job is to
 * choose between them and fill in the target. The date text is tested apart with fixed time
 * points, because the prompts carry the current date from today_utc().
 */
#include "agent/runtime/system_prompts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "loop_fakes.hpp"

namespace kavra::agent {
namespace {

// Only the folder and the date vary. The system line is fixed to Linux and bash, so the comparison
// holds for a prompt built on Linux. The text ends without a line break, which is why
// plan_paragraph begins with one.
std::string expected_local(const std::string& folder)
{
    return "Ты работаешь в приложении «Кавра» на компьютере пользователя и можешь действовать на нём сам: Bash "
           "выполняет команды в терминале, Read, Glob и Grep читают и ищут файлы, Write и Edit создают и правят "
           "файлы, TodoWrite ведёт список шагов, AskUserQuestion задаёт пользователю вопрос с вариантами. "
           "Пользователь видит каждое действие; команды и правки он может сначала разрешить.\n"
           "Рабочая папка: " +
           folder +
           "\n"
           "Система: Linux, оболочка bash\n"
           "Сегодня: " +
           today_utc() +
           " (UTC)\n"
           "Делай сам всё, что можно сделать инструментами, — не проси пользователя выполнить команду или открыть "
           "файл. Прежде чем править файл, прочитай его. Для задач из нескольких шагов веди TodoWrite. Отвечай на "
           "языке пользователя, коротко и по делу; итог работы пиши обычным текстом.";
}

const std::string plan_paragraph =
    "\nСейчас режим плана: только изучай (Read, Glob, Grep) — ничего не меняй и не выполняй команды. Когда план "
    "готов, вызови ExitPlanMode с подробным планом (шаги, файлы): пользователь одобрит его, режим сменится, и ты "
    "сразу продолжишь работу.";

TEST(SystemPrompts, LocalPromptHasFiveLinesAndPlanParagraphOnlyInPlan)
{
    // Default and bypass must give the same text, so the prompt does not tell the model that
    // bypass is on; plan differs only by the paragraph at the very end.
    EXPECT_EQ(base_system_prompt("/home/u/p", PermissionMode::default_mode), expected_local("/home/u/p"));
    EXPECT_EQ(base_system_prompt("/home/u/p", PermissionMode::bypass), expected_local("/home/u/p"));
    EXPECT_EQ(base_system_prompt("/home/u/p", PermissionMode::plan), expected_local("/home/u/p") + plan_paragraph);
    EXPECT_EQ(std::string(PLAN_MODE_PARAGRAPH), plan_paragraph);
}

TEST(SystemPrompts, RemotePromptNamesPlaceAndConnection)
{
    struct Row {
        const char* name;
        RemotePromptTarget::Kind kind;
        const char* address;
        const char* line;
    };
    // Each line repeats the address of its row, because the builder is given the bare address and
    // puts the wording for the kind around it.
    const Row rows[] = {
        {"ssh", RemotePromptTarget::Kind::ssh, "deploy@build:2222",
         "Рабочая папка — на сервере deploy@build:2222 (подключение по SSH): /srv/app"},
        {"docker", RemotePromptTarget::Kind::docker, "web", "Рабочая папка — в контейнере Docker web (docker exec): /srv/app"},
        {"wsl", RemotePromptTarget::Kind::wsl, "Ubuntu", "Рабочая папка — в WSL, дистрибутив Ubuntu (wsl.exe): /srv/app"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The builder adds the full stop after the system text: "Linux build 6.1" becomes
        // "Система: Linux build 6.1. ", so the value is passed without one.
        const RemotePromptTarget target{row.kind, row.address, "/srv/app", "Linux build 6.1"};
        const std::string expected =
            "Ты работаешь в приложении «Кавра» и можешь действовать сам: Bash выполняет команды, Read, Glob и Grep "
            "читают и ищут файлы, Write и Edit создают и правят файлы, TodoWrite ведёт список шагов, AskUserQuestion "
            "задаёт пользователю вопрос с вариантами. Пользователь видит каждое действие; команды и правки он может "
            "сначала разрешить.\n" +
            std::string(row.line) +
            "\nСистема: Linux build 6.1. Команды Bash выполняются там же (bash входа), Read, Write, Edit, Glob и Grep "
            "работают с её файлами; пути — от рабочей папки или абсолютные пути внутри. Браузер и WebFetch открывают "
            "страницы на компьютере пользователя, а не там.\n"
            "Сегодня: " +
            today_utc() +
            " (UTC)\n"
            "Делай сам всё, что можно сделать инструментами, — не проси пользователя выполнить команду или открыть "
            "файл. Прежде чем править файл, прочитай его. Для задач из нескольких шагов веди TodoWrite. Отвечай на "
            "языке пользователя, коротко и по делу; итог работы пиши обычным текстом.";
        EXPECT_EQ(remote_system_prompt(target, PermissionMode::default_mode), expected);
        EXPECT_EQ(remote_system_prompt(target, PermissionMode::plan), expected + plan_paragraph);
    }
}

TEST(SystemPrompts, EnvironmentPromptFollowsTheRunsTarget)
{
    RunParams params = test::test_params();
    params.local_folder = "/home/u/p";
    // This check has to come before params.remote is set: with no remote target the local folder
    // decides the prompt.
    EXPECT_EQ(environment_prompt(params, PermissionMode::plan), base_system_prompt("/home/u/p", PermissionMode::plan));

    // The separate parts are joined as user@host:port, so "build", "deploy" and 2222 give
    // "deploy@build:2222". local_folder stays set on purpose of the check below: the remote target
    // wins over it.
    params.remote = workspace::RemotePath{workspace::RemoteTarget{workspace::RemoteKind::ssh, "build", "deploy", 2222},
                                          "/srv/app"};
    // Of these facts the system name is what shows up in the prompt; the home folder
    // "/home/deploy" must not appear, as the equality below leaves no room for it.
    params.remote_facts = workspace::RemoteFolderFacts{"/srv/app", "/home/deploy", "Ubuntu 22.04", true, true};
    const std::string prompt = environment_prompt(params, PermissionMode::default_mode);
    EXPECT_EQ(prompt, remote_system_prompt(RemotePromptTarget{RemotePromptTarget::Kind::ssh, "deploy@build:2222",
                                                              "/srv/app", "Ubuntu 22.04"},
                                           PermissionMode::default_mode));
    // The equality above would still hold if both functions changed together, so the folder line
    // and the start of the system line are also checked as literal text.
    EXPECT_NE(prompt.find("\nРабочая папка — на сервере deploy@build:2222 (подключение по SSH): /srv/app\nСистема: "
                          "Ubuntu 22.04. "),
              std::string::npos);
}

TEST(SystemPrompts, UtcDateText)
{
    using namespace std::chrono;
    struct Row {
        const char* name;
        system_clock::time_point when;
        const char* text;
    };
    // The time of day is dropped, not rounded: 23:59 on 5 March is still "2025-03-05". Times
    // before the epoch are held at "1970-01-01", so even the day just before it does not give a
    // 1969 date.
    const Row rows[] = {
        {"march", sys_days{2025y / March / 5} + hours(23) + minutes(59), "2025-03-05"},
        {"epoch", system_clock::time_point{}, "1970-01-01"},
        {"before 1970", sys_days{1969y / December / 31}, "1970-01-01"},
        {"long before", sys_days{1900y / January / 1}, "1970-01-01"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(utc_date_text(row.when), row.text);
    }
}

}  // namespace
}  // namespace kavra::agent
