/*
 * Sorts guard reason texts into permission categories and converts between those categories and
 * "Guard(…)" rule text. Building a rule sends each reason through the prefix table and its
 * fallbacks, then joins the distinct results; reading rules only cuts the text apart and does not
 * consult the tables. The two directions fit together because no category text contains "|", so
 * what one function writes the other splits back unchanged. The tables are constant, so the
 * functions share no changing state and need no order of calls.
 */
#include "agent/guard/reasons.hpp"

#include <array>
#include <unordered_set>

namespace kavra::guard {

namespace {

struct CategoryRow {
    // Compared byte by byte and case-sensitively with the start of a reason. It must not be empty:
    // an empty prefix begins every reason, so the rows after it and the fallbacks would never be
    // reached. An array size larger than the number of rows would add such empty rows at the end.
    std::string_view prefix;
    std::string_view category;
};

// Searched in order; the order decides results ("отправка в git" before "git ", the ssh
// rows before the general connection row).
constexpr std::array<CategoryRow, 48> kGuardCategories = {{
    {"удаление файлов", "удаление файлов"},
    {"скрипт удаляет файлы", "удаление файлов"},
    {"отправка в git", "отправку в git (push)"},
    {"коммит в git", "коммиты"},
    {"npm version", "коммиты"},
    {"pnpm version", "коммиты"},
    {"yarn version", "коммиты"},
    {"bun version", "коммиты"},
    {"cnpm version", "коммиты"},
    {"git ", "изменения истории и веток git"},
    {"правка служебных файлов git", "изменения истории и веток git"},
    {"учётные данные git", "работу с секретами"},
    {"отправка из git", "отправку в git (push)"},
    {"установка", "установку пакетов и программ"},
    {"публикация", "публикацию пакетов"},
    {"настройки пакетного менеджера", "установку пакетов и программ"},
    {"подключение к другому компьютеру (ssh", "подключения по ssh"},
    {"подключение к другому компьютеру (scp", "подключения по ssh"},
    {"подключение к другому компьютеру (sftp", "подключения по ssh"},
    {"подключение к другому компьютеру (rsync", "подключения по ssh"},
    {"подключение к другому компьютеру (mosh", "подключения по ssh"},
    {"подключение к другому компьютеру (autossh", "подключения по ssh"},
    {"подключение к другому компьютеру (sshpass", "подключения по ssh"},
    {"подключение к другому компьютеру", "сетевые подключения"},
    {"отправка данных по сети", "отправку данных по сети"},
    {"скрипт отправляет данные", "отправку данных по сети"},
    {"запись за пределами папки проекта", "запись вне папки проекта"},
    {"чтение за пределами папки проекта", "чтение вне папки проекта"},
    {"чтение секретов", "работу с секретами"},
    {"работа с секретами", "работу с секретами"},
    {"запись в файл с секретами", "работу с секретами"},
    {"секреты облака", "работу с секретами"},
    {"связка ключей", "работу с секретами"},
    {"ключи ", "работу с секретами"},
    {"Docker", "Docker"},
    {"кластер", "команды кластера (kubectl, helm)"},
    {"инфраструктура", "изменения инфраструктуры"},
    {"облако", "облака и выкладку"},
    {"выкладка", "облака и выкладку"},
    {"GitHub", "изменения на GitHub и GitLab"},
    {"GitLab", "изменения на GitHub и GitLab"},
    {"gh api", "изменения на GitHub и GitLab"},
    {"glab api", "изменения на GitHub и GitLab"},
    {"изменение базы", "изменения баз данных"},
    {"выполнение SQL", "изменения баз данных"},
    {"права администратора", "sudo"},
    {"выполнение скрипта на странице", "скрипты на страницах браузера"},
    {"управление мышью", "управление мышью и клавиатурой"},
}};

// No prefix row yields this category or the next one; they come only from the fallbacks in
// reason_category.
constexpr std::string_view kUncheckedScripts = "непроверяемые скрипты";
constexpr std::string_view kSystemControl = "управление системой";

// Holds each category of the prefix table once, then the two fallback ones. A category added to
// the table has to be added here with the same spelling, and the size raised with it.
constexpr std::array<std::string_view, 23> kAllCategories = {
    "удаление файлов",
    "отправку в git (push)",
    "коммиты",
    "изменения истории и веток git",
    "работу с секретами",
    "установку пакетов и программ",
    "публикацию пакетов",
    "подключения по ssh",
    "сетевые подключения",
    "отправку данных по сети",
    "запись вне папки проекта",
    "чтение вне папки проекта",
    "Docker",
    "команды кластера (kubectl, helm)",
    "изменения инфраструктуры",
    "облака и выкладку",
    "изменения на GitHub и GitLab",
    "изменения баз данных",
    "sudo",
    "скрипты на страницах браузера",
    "управление мышью и клавиатурой",
    kUncheckedScripts,
    kSystemControl,
};

}  // namespace

std::string_view reason_category(std::string_view reason)
{
    for (const CategoryRow& row : kGuardCategories)
        if (reason.starts_with(row.prefix))
            return row.category;
    // These broad words are tried only after the table, which has longer prefixes with the same
    // beginnings: "выполнение SQL" gives "изменения баз данных", while another "выполнение …"
    // reason that no row matches ends here.
    for (std::string_view start : {"запуск", "скрипт", "выполнение", "слишком"})
        if (reason.starts_with(start))
            return kUncheckedScripts;
    return kSystemControl;
}

std::string guard_rule(std::span<const std::string> reasons)
{
    std::string rule = "Guard(";
    // Keyed by category, not by reason: "коммит в git" and "npm version" both give "коммиты",
    // which is written once. The views point into the constant tables, so they stay valid.
    std::unordered_set<std::string_view> seen;
    bool first = true;
    for (const std::string& reason : reasons) {
        const std::string_view category = reason_category(reason);
        if (!seen.insert(category).second)
            continue;
        if (!first)
            rule += '|';
        rule += category;
        first = false;
    }
    // With no reasons the result is "Guard()", which allowed_categories reads as granting nothing.
    rule += ')';
    return rule;
}

std::vector<std::string> allowed_categories(std::span<const std::string> rules)
{
    std::vector<std::string> categories;
    for (const std::string& rule : rules) {
        if (rule.size() < 7 || !rule.starts_with("Guard(") || !rule.ends_with(")"))
            continue;
        // Drops the 6 characters of "Guard(" and the final ")". Only the last bracket goes, so
        // "отправку в git (push)" keeps its own. "Guard(Docker|sudo)" has 18 characters and leaves
        // the 11 of "Docker|sudo".
        const std::string_view inner = std::string_view(rule).substr(6, rule.size() - 7);
        std::size_t start = 0;
        while (true) {
            const std::size_t bar = inner.find('|', start);
            const std::string_view piece = inner.substr(start, bar == std::string_view::npos ? inner.npos : bar - start);
            // Pieces are not compared with the known categories, and repeated ones are kept.
            if (!piece.empty())
                categories.emplace_back(piece);
            if (bar == std::string_view::npos)
                break;
            // After a trailing "|" this equals the length of the text, which substr accepts; the
            // next piece is then empty and the loop ends.
            start = bar + 1;
        }
    }
    return categories;
}

std::span<const std::string_view> all_categories()
{
    return kAllCategories;
}

}  // namespace kavra::guard
