/*
 * Turns one tool call into the list of reasons to ask the user about it. The tool name picks a
 * branch: Bash hands its command text to the shell analysis, the file tools resolve one path and
 * test where it lies, and Browser and Computer look at the action. The raw reasons are then
 * filtered by the categories the rules grant, which are derived from each reason's text, so its
 * wording matters. git_internals_reason stands beside this path and takes no rules.
 */
#include "agent/guard/guard_reasons.hpp"

#include <algorithm>

#include "agent/guard/paths.hpp"
#include "agent/guard/reasons.hpp"
#include "agent/guard/shell_script.hpp"
#include "core/text.hpp"

namespace kavra::guard {

namespace {

// Gives a pointer into input, so it lives no longer than input does. A missing key, a value that
// is no string and an input that is no object all give null.
const std::string* string_field(const Json& input, const char* name)
{
    if (!input.is_object())
        return nullptr;
    const auto it = input.find(name);
    if (it == input.end() || !it->is_string())
        return nullptr;
    return it->get_ptr<const std::string*>();
}

// file_path wins over path; a blank text or an empty resolution moves on to the next field, so
// {"file_path": " ", "path": "a"} resolves "a". Needs context.resolve to be set.
std::optional<std::string> target_path(const Json& input, const GuardContext& context)
{
    for (const char* field : {"file_path", "path"}) {
        const std::string* value = string_field(input, field);
        if (value == nullptr || text::is_blank(*value))
            continue;
        std::string resolved = context.resolve(*value);
        if (!resolved.empty())
            return resolved;
    }
    return std::nullopt;
}

std::optional<std::string> read_reason(const std::string& path, const GuardContext& context)
{
    // Tested before the project and temporary folders, so a secrets file inside the project still
    // gives a reason.
    if (is_secrets_location(path, context))
        return "чтение секретов (" + path + ")";
    if (context.is_inside(path) || is_temp_location(path, context) || is_read_exempt(path))
        return std::nullopt;
    return "чтение за пределами папки проекта (" + path + ")";
}

std::string git_internals_text(const std::string& path)
{
    return "правка служебных файлов git (" + path + ")";
}

std::optional<std::string> write_reason(const std::string& path, const GuardContext& context)
{
    if (is_secrets_location(path, context))
        return "запись в файл с секретами (" + path + ")";
    if (context.is_inside(path) || is_temp_location(path, context)) {
        // Tested just for these folders, because a path outside them gets the broader reason below
        // anyway.
        if (is_git_internals_location(path, context))
            return git_internals_text(path);
        return std::nullopt;
    }
    return "запись за пределами папки проекта (" + path + ")";
}

std::vector<std::string> unfiltered_reasons(std::string_view tool, const Json& input, const GuardContext& context)
{
    if (tool == "Bash") {
        const std::string* command = string_field(input, "command");
        return analyze_command(command != nullptr ? std::string_view(*command) : std::string_view(), context);
    }
    if (tool == "Read" || tool == "Glob" || tool == "Grep" || tool == "Write" || tool == "Edit") {
        const std::optional<std::string> path = target_path(input, context);
        if (!path)
            return {};
        const bool reads = tool == "Read" || tool == "Glob" || tool == "Grep";
        std::optional<std::string> reason = reads ? read_reason(*path, context) : write_reason(*path, context);
        if (!reason)
            return {};
        return {std::move(*reason)};
    }
    if (tool == "Browser") {
        const std::string* action = string_field(input, "action");
        if (action != nullptr && *action == "eval")
            return {"выполнение скрипта на странице"};
        return {};
    }
    if (tool == "Computer") {
        const std::string* action = string_field(input, "action");
        // A missing or unlisted action falls through and asks.
        if (action != nullptr && (*action == "wait" || *action == "cursor_position" || *action == "screenshot"))
            return {};
        return {"управление мышью и клавиатурой"};
    }
    return {};
}

}  // namespace

std::optional<std::string> git_internals_reason(std::string_view tool, const Json& input, const GuardContext& context)
{
    if (tool != "Write" && tool != "Edit")
        return std::nullopt;
    // Both fields are tested, unlike in target_path, so an ordinary file_path does not end the
    // search before path is seen.
    for (const char* field : {"file_path", "path"}) {
        const std::string* value = string_field(input, field);
        if (value == nullptr || text::is_blank(*value) || !context.resolve)
            continue;
        std::string resolved = context.resolve(*value);
        if (!resolved.empty() && is_git_internals_location(resolved, context))
            return git_internals_text(resolved);
    }
    return std::nullopt;
}

std::vector<std::string> guard_reasons(std::string_view tool, const Json& input, const GuardContext& context,
                                       std::span<const std::string> rules)
{
    const std::vector<std::string> allowed = allowed_categories(rules);
    const bool read_allowed = std::find(rules.begin(), rules.end(), "Read") != rules.end();
    std::vector<std::string> reasons = unfiltered_reasons(tool, input, context);
    std::erase_if(reasons, [&](const std::string& reason) {
        const std::string_view category = reason_category(reason);
        // The bare rule "Read" drops just this category; the others need their own entry in
        // allowed.
        if (read_allowed && category == "чтение вне папки проекта")
            return true;
        return std::find(allowed.begin(), allowed.end(), category) != allowed.end();
    });
    return reasons;
}

}  // namespace kavra::guard
