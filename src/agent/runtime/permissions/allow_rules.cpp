/*
 * Decides whether saved allow rules cover a tool call, and proposes the rule that would cover a
 * given call. Rules are plain strings such as "Read", "WebFetch(host)", "Bash(command)" for one
 * exact command or "Bash(prefix:*)" for a command with arguments. The suggesting half writes the
 * formats the matching half reads, so a change to either format has to be made on both sides.
 * Nothing is stored here: the rules come in with every call.
 */
#include "agent/runtime/permissions/allow_rules.hpp"

#include <algorithm>
#include <vector>

#include "agent/tools/input.hpp"
#include "agent/tools/tool_url.hpp"
#include "core/text.hpp"

namespace kavra::agent {

bool contains_shell_operator(std::string_view command)
{
    // Every operator but "$(" is covered by one of its characters ("&&" by "&", "||" by "|").
    return command.find_first_of(";|<>`\n&") != std::string_view::npos || command.find("$(") != std::string_view::npos;
}

// Compares the whole string, case included, with no patterns.
bool has_rule(std::span<const std::string> rules, std::string_view rule)
{
    return std::find(rules.begin(), rules.end(), rule) != rules.end();
}

// Tries the rules in turn and returns at the first match; rules of other tools or shapes are
// passed over.
bool bash_rule_allows_command(std::span<const std::string> rules, std::string_view raw_command)
{
    const std::string_view command = text::trim(raw_command);
    // Worked out once, on the first prefix rule that needs it.
    std::optional<bool> has_operator;
    for (const std::string& rule : rules) {
        std::string_view r = rule;
        // "Bash(" and ")" take 6 characters, so the length check keeps the subtraction below from
        // wrapping.
        if (r.size() < 6 || !r.starts_with("Bash(") || !r.ends_with(')'))
            continue;
        std::string_view inside = r.substr(5, r.size() - 6);
        if (inside.size() >= 2 && inside.ends_with(":*")) {
            if (!has_operator)
                has_operator = contains_shell_operator(command);
            // An operator could chain a second command behind an allowed prefix, so prefix rules
            // are skipped here. The loop goes on, since an exact rule may still match the full
            // text.
            if (*has_operator)
                continue;
            std::string_view prefix = inside.substr(0, inside.size() - 2);
            // The prefix must end at a word boundary: "git status" allows "git status" and "git
            // status -s" but not "git statusx".
            if (command == prefix
                || (command.size() > prefix.size() && command.starts_with(prefix) && command[prefix.size()] == ' '))
                return true;
            continue;
        }
        if (command == inside)
            return true;
    }
    return false;
}

bool bash_rule_allows(std::span<const std::string> rules, const Json& input)
{
    // A call without a "command" string is matched as an empty command.
    return bash_rule_allows_command(rules, input_string_field(input, "command").value_or(std::string_view()));
}

namespace {

// Matches "Tool(host)" exactly, so a rule for a.com does not cover b.a.com. A call with no host
// matches no rule.
bool host_rule_allows(std::string_view tool, const std::optional<std::string>& host, std::span<const std::string> rules)
{
    if (!host)
        return false;
    // The 2 stands for the parentheses: "WebFetch(a.com)" is 8 + 5 + 2 = 15. Checking the length
    // first keeps the indexing below in range.
    const std::size_t size = tool.size() + host->size() + 2;
    for (const std::string& rule : rules)
        if (rule.size() == size && rule.starts_with(tool) && rule[tool.size()] == '('
            && std::string_view(rule).substr(tool.size() + 1, host->size()) == *host && rule.back() == ')')
            return true;
    return false;
}

// Splits at Unicode white space. The words are views into the command, so its text must outlive
// them.
std::vector<std::string_view> split_words(std::string_view command)
{
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < command.size()) {
        while (pos < command.size()) {
            auto c = text::decode_at(command, pos);
            // An undecodable byte counts as part of a word, never as a separator; the loop below
            // treats it the same way.
            if (!text::is_white_space(c.value) || !c.valid)
                break;
            pos += c.length;
        }
        const std::size_t start = pos;
        while (pos < command.size()) {
            auto c = text::decode_at(command, pos);
            if (c.valid && text::is_white_space(c.value))
                break;
            pos += c.length;
        }
        if (pos > start)
            words.push_back(command.substr(start, pos - start));
    }
    return words;
}

bool runs_any_code(std::string_view word)
{
    // "X=1 cmd": a prefix rule for the assignment would allow any command after it.
    if (word.find('=') != std::string_view::npos)
        return true;
    // Only the part after the last slash is compared, so a program given by its path is recognised
    // like its bare name.
    const std::size_t slash = word.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? word : word.substr(slash + 1);
    return std::find(CODE_RUNNING_WORDS.begin(), CODE_RUNNING_WORDS.end(), base) != CODE_RUNNING_WORDS.end();
}

std::optional<std::string> suggest_bash_rule(const Json& input)
{
    auto raw = input_string_field(input, "command");
    if (!raw)
        return std::nullopt;
    const std::string_view command = text::trim(*raw);
    const std::string exact = "Bash(" + std::string(command) + ")";
    // The matcher skips prefix rules for such commands, so only the exact text can ever match
    // again.
    if (contains_shell_operator(command))
        return exact;
    const auto words = split_words(command);
    std::size_t n = words.size();
    if (words.size() >= 2) {
        // For a listed tool the second word narrows the rule: "tool sub -v" gives "tool sub",
        // while "tool -v sub" gives just "tool", because an option is no subcommand. Other
        // programs keep their first word alone.
        const bool keeps_second =
            std::find(RULE_PREFIX_TOOLS.begin(), RULE_PREFIX_TOOLS.end(), words[0]) != RULE_PREFIX_TOOLS.end()
            && !words[1].starts_with('-');
        n = keeps_second ? 2 : 1;
    }
    // A one-word prefix would allow any arguments, which for these words means any code, so the
    // exact command is offered instead.
    if (n == 1 && runs_any_code(words[0]))
        return exact;
    std::string prefix;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0)
            prefix += ' ';
        prefix += words[i];
    }
    return "Bash(" + prefix + ":*)";
}

}  // namespace

bool browser_rule_allows(const std::optional<std::string>& host, std::span<const std::string> rules)
{
    return host_rule_allows("Browser", host, rules);
}

bool webfetch_rule_allows(const std::optional<std::string>& host, std::span<const std::string> rules)
{
    return host_rule_allows("WebFetch", host, rules);
}

bool has_browser_eval_rule(std::span<const std::string> rules)
{
    return has_rule(rules, "Browser(eval)");
}

bool has_computer_rule(std::span<const std::string> rules)
{
    return has_rule(rules, "Computer");
}

// Gives the rule to offer for this call, or none when no rule fits it.
std::optional<std::string> suggest_rule(std::string_view tool, const Json& input)
{
    if (tool == "Bash")
        return suggest_bash_rule(input);
    // The three reading tools share one rule, so allowing any of them is offered as "Read".
    if (tool == "Read" || tool == "Glob" || tool == "Grep")
        return std::string("Read");
    if (tool == "Edit" || tool == "Write")
        return std::string(tool);
    if (tool == "Browser" || tool == "WebFetch") {
        // A page the tool opens is allowed by its host; Browser's other actions by nothing
        // but its own "eval" rule.
        const auto action = input_string_field(input, "action");
        if (tool == "Browser" && action == "eval")
            return std::string("Browser(eval)");
        // Only "open" goes on to the host rule; WebFetch has no action to check and reaches it
        // directly.
        if (tool == "Browser" && action != "open")
            return std::nullopt;
        auto url = input_string_field(input, "url");
        auto host = url ? url_host(*url) : std::nullopt;
        // Without a URL that yields a host there is nothing to name in the rule.
        if (!host)
            return std::nullopt;
        return std::string(tool) + "(" + *host + ")";
    }
    if (tool == "Computer")
        return std::string("Computer");
    // The full tool name is the rule, so it covers that one tool with any arguments.
    if (tool.starts_with("mcp__"))
        return std::string(tool);
    return std::nullopt;
}

}  // namespace kavra::agent
