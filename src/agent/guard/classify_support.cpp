/*
 * Matches words against name lists, extracts option values, and turns write targets or embedded
 * scripts into a Reason, which stays empty when there is nothing to ask about. The helpers that
 * take several paths or scripts stop at the first one that yields a reason, so argument order
 * decides which text is reported. Scripts given as text go back through scan_script on a nested
 * scan.
 */
#include "agent/guard/classify_families.hpp"

#include "agent/guard/arguments.hpp"
#include "agent/guard/shell_paths.hpp"

namespace kavra::guard::classify {

// The comparison is exact and case-sensitive, so a caller that accepts any case must lower the
// word first. An empty list matches nothing.
bool is_one_of(std::string_view word, Names list)
{
    for (std::string_view item : list)
        if (item == word)
            return true;
    return false;
}

bool some_argument_is(std::span<const std::string> arguments, Names list)
{
    for (const std::string& argument : arguments)
        if (is_one_of(argument, list))
            return true;
    return false;
}

bool some_argument_is(std::span<const std::string_view> arguments, Names list)
{
    for (std::string_view argument : arguments)
        if (is_one_of(argument, list))
            return true;
    return false;
}

bool is_option(std::string_view argument)
{
    // A lone "-" and "--" count as options too.
    return !argument.empty() && argument.front() == '-';
}

std::string ascii_upper(std::string_view text)
{
    std::string out(text);
    // Only the bytes a to z change, whatever the locale, so the bytes of multi-byte UTF-8
    // characters stay intact.
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::optional<std::string> value_of(std::span<const std::string> arguments, Names names)
{
    return option_value(arguments, names);
}

std::vector<std::string> values_of(std::span<const std::string> arguments, Names names)
{
    std::vector<std::string> values;
    // Three spellings are read: "-c x", "-c=x" and "-cx". Repeated options add one value each, in
    // command-line order.
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        for (std::string_view name : names) {
            if (argument == name) {
                // Stepping i past the value keeps it from being read as an option itself. A name
                // that ends the line adds nothing.
                if (i + 1 < arguments.size())
                    values.push_back(arguments[++i]);
                break;
            }
            // This test must come before the attached form: for the name "-c", "-c=x" gives "x"
            // here but would give "=x" below.
            if (argument.size() > name.size() && argument.starts_with(name) && argument[name.size()] == '=') {
                values.push_back(argument.substr(name.size() + 1));
                break;
            }
            // Without the "--" exclusion, a long option such as "--all" would be read as the value
            // "all" attached to "--".
            if (name.size() == 2 && name != "--" && argument.size() > 2 && argument.starts_with(name)) {
                values.push_back(argument.substr(2));
                break;
            }
        }
    }
    return values;
}

Reason write_reason(std::optional<std::string_view> path, const ShellScan& scan)
{
    if (!path)
        return std::nullopt;
    // The shell analysis' own write reason, so a write into the project's .git folder asks
    // here exactly as it does for a redirection.
    return write_target_reason(*path, scan);
}

Reason first_write_reason(std::span<const std::string_view> paths, const ShellScan& scan)
{
    for (std::string_view path : paths)
        if (auto reason = write_target_reason(path, scan))
            return reason;
    return std::nullopt;
}

Reason nested_script_reason(std::string_view script, ShellScan& scan)
{
    ShellScan nested = scan.nested();
    std::vector<std::string> reasons = scan_script(script, nested);
    // front() on an empty vector is undefined, so this check must stay ahead of it.
    if (reasons.empty())
        return std::nullopt;
    return std::move(reasons.front());
}

Reason first_nested_reason(std::span<const std::string> scripts, ShellScan& scan)
{
    for (const std::string& script : scripts)
        if (auto reason = nested_script_reason(script, scan))
            return reason;
    return std::nullopt;
}

Reason program_option(std::string_view option, std::string_view value, ShellScan& scan)
{
    // A harmless program ends the matter. Otherwise a reason found inside the value is preferred,
    // being more specific than the one built from the option alone.
    if (is_harmless_program(value))
        return std::nullopt;
    if (auto reason = nested_script_reason(value, scan))
        return reason;
    return program_option_reason(option);
}

std::string join_words(std::initializer_list<std::string_view> words)
{
    std::string text;
    for (std::string_view word : words) {
        // Skipping empty words avoids doubled spaces: "git", "", "push" gives "git push".
        if (word.empty())
            continue;
        if (!text.empty())
            text += ' ';
        text += word;
    }
    return text;
}

}  // namespace kavra::guard::classify
