/*
 * Checks how the guard's reason texts become categories that a rule can allow. reason_category
 * maps one text to a category, guard_rule joins the categories of several reasons into a rule such
 * as "Guard(a|b)", and allowed_categories takes such rules apart again. The texts are compared
 * literally, so rewording a reason or a category means changing these tables too.
 */
#include "agent/guard/reasons.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kavra::guard {
namespace {

TEST(ReasonsTest, EachPrefixGivesItsCategory)
{
    struct Row {
        const char* reason;
        const char* category;
    };
    // The beginning of a text decides, and for connections to another computer the tool in
    // parentheses decides as well: ssh, scp or rsync give the ssh category, nc and /dev/tcp the
    // network one. Beginnings must match exactly: "GitLab: " is known, while plain "gitlab"
    // matches neither that nor the git rows and falls through to system control, as the empty text
    // does.
    const Row rows[] = {
        {"удаление файлов", "удаление файлов"},
        {"скрипт удаляет файлы", "удаление файлов"},
        {"отправка в git (push)", "отправку в git (push)"},
        {"коммит в git", "коммиты"},
        {"npm version: меняет версию", "коммиты"},
        {"pnpm version: x", "коммиты"},
        {"yarn version: x", "коммиты"},
        {"git reset --hard", "изменения истории и веток git"},
        {"правка служебных файлов git (P/.git/config)", "изменения истории и веток git"},
        {"учётные данные git", "работу с секретами"},
        {"отправка из git", "отправку в git (push)"},
        {"установка пакетов (npm install)", "установку пакетов и программ"},
        {"публикация и учётная запись (npm publish)", "публикацию пакетов"},
        {"настройки пакетного менеджера (npm config)", "установку пакетов и программ"},
        {"подключение к другому компьютеру (ssh)", "подключения по ssh"},
        {"подключение к другому компьютеру (scp)", "подключения по ssh"},
        {"подключение к другому компьютеру (sftp)", "подключения по ssh"},
        {"подключение к другому компьютеру (rsync)", "подключения по ssh"},
        {"подключение к другому компьютеру (mosh)", "подключения по ssh"},
        {"подключение к другому компьютеру (autossh)", "подключения по ssh"},
        {"подключение к другому компьютеру (sshpass)", "подключения по ssh"},
        {"подключение к другому компьютеру (nc)", "сетевые подключения"},
        {"подключение к другому компьютеру (/dev/tcp/h/80)", "сетевые подключения"},
        {"отправка данных по сети", "отправку данных по сети"},
        {"скрипт отправляет данные по сети", "отправку данных по сети"},
        {"запись за пределами папки проекта (/etc/motd)", "запись вне папки проекта"},
        {"чтение за пределами папки проекта (/x)", "чтение вне папки проекта"},
        {"чтение секретов (.env)", "работу с секретами"},
        {"работа с секретами (.env)", "работу с секретами"},
        {"запись в файл с секретами (x)", "работу с секретами"},
        {"секреты облака (aws)", "работу с секретами"},
        {"связка ключей macOS (security)", "работу с секретами"},
        {"ключи GPG", "работу с секретами"},
        {"ключи SSH (ssh-add)", "работу с секретами"},
        {"Docker: docker rm", "Docker"},
        {"кластер: kubectl apply", "команды кластера (kubectl, helm)"},
        {"инфраструктура: terraform apply", "изменения инфраструктуры"},
        {"облако и выкладка: aws s3 rm", "облака и выкладку"},
        {"выкладка (now)", "облака и выкладку"},
        {"GitHub: gh pr merge", "изменения на GitHub и GitLab"},
        {"GitLab: glab mr merge", "изменения на GitHub и GitLab"},
        {"gh api: изменение через API", "изменения на GitHub и GitLab"},
        {"glab api: изменение через API", "изменения на GitHub и GitLab"},
        {"изменение базы данных", "изменения баз данных"},
        {"выполнение SQL", "изменения баз данных"},
        {"права администратора (sudo)", "sudo"},
        {"выполнение скрипта на странице", "скрипты на страницах браузера"},
        {"управление мышью и клавиатурой", "управление мышью и клавиатурой"},
        {"bun version: меняет версию, делает коммит и метку git", "коммиты"},
        {"cnpm version: меняет версию, делает коммит и метку git", "коммиты"},
        // No row: the four beginnings of unchecked scripts, else system control.
        {"запуск команды из переменной ($X)", "непроверяемые скрипты"},
        {"запуск непроверенной команды (make)", "непроверяемые скрипты"},
        {"слишком глубоко вложенные команды", "непроверяемые скрипты"},
        {"скрипт запускает другие команды", "непроверяемые скрипты"},
        {"выполнение составленной команды (Invoke-Expression)", "непроверяемые скрипты"},
        {"смена прав доступа (chmod)", "управление системой"},
        {"gitlab", "управление системой"},
        {"", "управление системой"},
    };
    for (const Row& row : rows) {
        // Without the trace a failure would show two categories but not the reason text that led
        // to them.
        SCOPED_TRACE(row.reason);
        EXPECT_EQ(reason_category(row.reason), row.category);
    }
}

TEST(ReasonsTest, ThereAreTwentyThreeDistinctCategories)
{
    const auto categories = all_categories();
    // string_view compares by content, so equal names collapse in the set even when stored apart.
    // The table above reaches the same 23 categories; a new one needs a row there as well as a new
    // number here.
    EXPECT_EQ(std::set<std::string_view>(categories.begin(), categories.end()).size(), 23u);
}

TEST(ReasonsTest, GuardRuleKeepsFirstOccurrenceOfEachCategory)
{
    const std::vector<std::string> reasons = {"удаление файлов", "скрипт удаляет файлы", "права администратора (sudo)"};
    // The first two reasons share one category, so three reasons give two pieces, in the order in
    // which the categories first appear.
    EXPECT_EQ(guard_rule(reasons), "Guard(удаление файлов|sudo)");
    const std::vector<std::string> two = {"запись за пределами папки проекта (/etc/motd)", "чтение секретов (~/.ssh/id_rsa)"};
    // The paths in parentheses do not reach the rule: it covers the category as a whole, not
    // /etc/motd or the one key file.
    EXPECT_EQ(guard_rule(two), "Guard(запись вне папки проекта|работу с секретами)");
}

TEST(ReasonsTest, AllowRulePiecesAreTakenAsWritten)
{
    struct Row {
        const char* name;
        std::vector<std::string> rules;
        std::vector<std::string> allowed;
    };
    // Pieces are not trimmed: " sudo" keeps its blank and so differs from the category "sudo".
    // Empty pieces are dropped, which leaves one of the three in "Guard(|sudo|)". A rule without
    // its closing parenthesis or with a small "g" gives nothing. Names are not checked against the
    // category list either: "a", "b" and "c" come back although no such categories exist.
    const Row rows[] = {
        {"two pieces", {"Guard(удаление файлов|sudo)"}, {"удаление файлов", "sudo"}},
        {"blank around a piece is kept", {"Guard( sudo)"}, {" sudo"}},
        {"empty parentheses", {"Guard()"}, {}},
        {"empty piece", {"Guard(|sudo|)"}, {"sudo"}},
        {"other rules ignored", {"Read", "Bash(ls)", "Guard(", "guard(sudo)"}, {}},
        {"rules in order", {"Guard(a)", "Guard(b|c)"}, {"a", "b", "c"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Compares whole vectors, so the order of the rules and of the pieces inside them counts
        // too.
        EXPECT_EQ(allowed_categories(row.rules), row.allowed);
    }
}

}  // namespace
}  // namespace kavra::guard
