/*
 * Turns the lines of an ignore file, or a caller's globs, into an ordered list of compiled rules
 * and asks that list about one path at a time. Both builders pass each line through the same
 * parser, which strips the markers before compiling the rest as a glob. A line that does not
 * compile is dropped from a file but makes a set of globs fail. Matching walks the list from the
 * end, so a later rule outranks an earlier one.
 */
#include "core/walk/ignore_rules.hpp"

namespace kavra::walk {

namespace {

bool is_blank_byte(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// Drops trailing blanks unless the last one is escaped by a "\" (an odd run of them).
std::string_view trim_trailing_blanks(std::string_view line)
{
    while (!line.empty() && is_blank_byte(line.back())) {
        std::size_t slashes = 0;
        for (std::size_t k = line.size() - 1; k > 0 && line[k - 1] == '\\'; --k)
            ++slashes;
        if (slashes % 2 == 1)
            break;
        line.remove_suffix(1);
    }
    return line;
}

}  // namespace

Result<IgnoreRules::Rule> IgnoreRules::parse_line(std::string_view line)
{
    Rule rule;
    line = trim_trailing_blanks(line);
    // The empty message marks a line that holds no rule; overrides relies on it to tell such a
    // line from a glob that does not compile.
    if (line.empty() || line.front() == '#')
        return Error{ErrorCode::invalid_argument, ""};
    if (line.front() == '!') {
        rule.negated = true;
        line.remove_prefix(1);
    } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
        line.remove_prefix(1);
    }
    bool anchored = false;
    if (!line.empty() && line.front() == '/') {
        anchored = true;
        line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
        rule.dir_only = true;
        line.remove_suffix(1);
    }
    if (line.empty())
        return Error{ErrorCode::invalid_argument, ""};
    std::string text(line);
    // Tested after the trailing "/" is cut, so "build/" still goes by name at any depth, while
    // "/build" and "a/b" are matched against the path.
    if (!anchored && text.find('/') == std::string::npos)
        rule.name_only = true;
    auto glob = GlobPattern::compile(text, GlobEscapes::yes);
    if (!glob)
        return glob.error();
    rule.glob = std::move(glob).value();
    return rule;
}

IgnoreRules IgnoreRules::parse(std::string_view text)
{
    IgnoreRules rules;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (auto rule = parse_line(line))
            rules.rules_.push_back(std::move(rule).value());
        if (nl == std::string_view::npos)
            break;
        pos = nl + 1;
    }
    return rules;
}

Result<IgnoreRules> IgnoreRules::overrides(const std::vector<std::string>& globs)
{
    IgnoreRules rules;
    rules.override_ = true;
    for (const auto& glob : globs) {
        auto rule = parse_line(glob);
        if (!rule) {
            if (rule.error().message.empty())
                continue;
            return Error{ErrorCode::invalid_argument, glob + ": " + rule.error().message};
        }
        if (!rule->negated)
            rules.any_keep_ = true;
        rules.rules_.push_back(std::move(rule).value());
    }
    return rules;
}

IgnoreMatch IgnoreRules::match(std::string_view path, std::string_view name, bool is_dir) const
{
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
        const Rule& rule = *it;
        if (rule.dir_only && !is_dir)
            continue;
        if (!rule.glob.matches(rule.name_only ? name : path))
            continue;
        // An override glob keeps what it names; "!" leaves it out.
        if (override_)
            return rule.negated ? IgnoreMatch::ignore : IgnoreMatch::keep;
        return rule.negated ? IgnoreMatch::keep : IgnoreMatch::ignore;
    }
    // An unmatched folder stays undecided, or the walk would never reach files inside it that a
    // glob keeps.
    if (override_ && any_keep_ && !is_dir)
        return IgnoreMatch::ignore;
    return IgnoreMatch::none;
}

}  // namespace kavra::walk
