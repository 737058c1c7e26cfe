/*
 * Builds the environment part of a run's system text, in Russian. environment_prompt looks at the
 * run's parameters and hands over to the local or the remote prompt. Both put an intro first, then
 * the folder and the system, today's UTC date and a shared closing line, and end with the plan
 * paragraph when the mode is plan. The text is composed anew on every call, so its date and shell
 * are those of that moment.
 */
#include "agent/runtime/system_prompts.hpp"

#include <unistd.h>

#include <cstdio>

#include "agent/runtime/run_params.hpp"
#include "platform/platform_name.hpp"

namespace kavra::agent {

// The extern declaration in the header gives this const external linkage; without that declaration
// in sight the definition would be local to this source file and other users would fail to link.
const std::string_view PLAN_MODE_PARAGRAPH =
    "\nСейчас режим плана: только изучай (Read, Glob, Grep) — ничего не меняй и не выполняй команды. Когда план "
    "готов, вызови ExitPlanMode с подробным планом (шаги, файлы): пользователь одобрит его, режим сменится, и ты "
    "сразу продолжишь работу.";

namespace {

constexpr std::string_view local_intro =
    "Ты работаешь в приложении «Кавра» на компьютере пользователя и можешь действовать на нём сам: Bash выполняет "
    "команды в терминале, Read, Glob и Grep читают и ищут файлы, Write и Edit создают и правят файлы, TodoWrite "
    "ведёт список шагов, AskUserQuestion задаёт пользователю вопрос с вариантами. Пользователь видит каждое "
    "действие; команды и правки он может сначала разрешить.";

// Leaves out the local intro's claim that the work happens on the user's computer; the line that
// follows it in remote_system_prompt names the real place.
constexpr std::string_view remote_intro =
    "Ты работаешь в приложении «Кавра» и можешь действовать сам: Bash выполняет команды, Read, Glob и Grep читают "
    "и ищут файлы, Write и Edit создают и правят файлы, TodoWrite ведёт список шагов, AskUserQuestion задаёт "
    "пользователю вопрос с вариантами. Пользователь видит каждое действие; команды и правки он может сначала "
    "разрешить.";

// Ends without a line feed because PLAN_MODE_PARAGRAPH, which may come straight after it, brings
// its own.
constexpr std::string_view closing_line =
    "Делай сам всё, что можно сделать инструментами, — не проси пользователя выполнить команду или открыть файл. "
    "Прежде чем править файл, прочитай его. Для задач из нескольких шагов веди TodoWrite. Отвечай на языке "
    "пользователя, коротко и по делу; итог работы пиши обычным текстом.";

void append_plan(std::string& out, PermissionMode mode)
{
    if (mode == PermissionMode::plan)
        out += PLAN_MODE_PARAGRAPH;
}

void append_today(std::string& out)
{
    out += "Сегодня: ";
    out += today_utc();
    out += " (UTC)";
}

}  // namespace

// Checked on every call with the process's real user id. Both results are literals, so the
// returned view never dangles.
std::string_view agent_shell_name()
{
    return ::access("/bin/bash", X_OK) == 0 ? "bash" : "sh";
}

std::string base_system_prompt(std::string_view folder, PermissionMode mode)
{
    std::string out(local_intro);
    out += "\nРабочая папка: ";
    out += folder;
    out += "\nСистема: ";
    out += platform::platform_name;
    out += ", оболочка ";
    out += agent_shell_name();
    out += '\n';
    append_today(out);
    out += '\n';
    out += closing_line;
    append_plan(out, mode);
    return out;
}

std::string remote_system_prompt(const RemotePromptTarget& target, PermissionMode mode)
{
    std::string place;
    std::string_view connection;
    // Each kind must set both place and connection. There is no default branch, so a new kind
    // without a case here would leave the two empty in the prompt.
    switch (target.kind) {
    case RemotePromptTarget::Kind::ssh:
        place = "на сервере " + target.address;
        connection = "подключение по SSH";
        break;
    case RemotePromptTarget::Kind::docker:
        place = "в контейнере Docker " + target.address;
        connection = "docker exec";
        break;
    case RemotePromptTarget::Kind::wsl:
        place = "в WSL, дистрибутив " + target.address;
        connection = "wsl.exe";
        break;
    }
    std::string out(remote_intro);
    out += "\nРабочая папка — ";
    out += place;
    out += " (";
    out += connection;
    out += "): ";
    out += target.folder;
    out += "\nСистема: ";
    out += target.system;
    out += ". Команды Bash выполняются там же (bash входа), Read, Write, Edit, Glob и Grep работают с её файлами; "
           "пути — от рабочей папки или абсолютные пути внутри. Браузер и WebFetch открывают страницы на компьютере "
           "пользователя, а не там.\n";
    append_today(out);
    out += '\n';
    out += closing_line;
    append_plan(out, mode);
    return out;
}

std::string environment_prompt(const RunParams& params, PermissionMode mode)
{
    if (!params.remote)
        return base_system_prompt(params.local_folder.string(), mode);
    RemotePromptTarget target;
    // Translates the workspace's kind into the prompt's own enum, which keeps workspace types out
    // of the header. A new kind has to be added in both enums and both switches.
    switch (params.remote->target.kind) {
    case workspace::RemoteKind::ssh:
        target.kind = RemotePromptTarget::Kind::ssh;
        break;
    case workspace::RemoteKind::docker:
        target.kind = RemotePromptTarget::Kind::docker;
        break;
    case workspace::RemoteKind::wsl:
        target.kind = RemotePromptTarget::Kind::wsl;
        break;
    }
    target.address = params.remote->target.address();
    // The folder found on the target wins over the configured path. Without facts the path is used
    // and the system description stays empty.
    target.folder = params.remote_facts ? params.remote_facts->folder : params.remote->path;
    if (params.remote_facts)
        target.system = params.remote_facts->system;
    return remote_system_prompt(target, mode);
}

std::string utc_date_text(std::chrono::system_clock::time_point now)
{
    using namespace std::chrono;
    const auto epoch = system_clock::time_point{};
    // Times before 1970 are raised to the epoch, then cut down to whole days: 1970-01-02 23:59 UTC
    // becomes 1970-01-02. The result takes 10 characters plus the terminator, so it fits the
    // 16-byte buffer.
    const auto day = floor<days>(now < epoch ? epoch : now);
    const year_month_day date{day};
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return buffer;
}

std::string today_utc()
{
    return utc_date_text(std::chrono::system_clock::now());
}

}  // namespace kavra::agent
