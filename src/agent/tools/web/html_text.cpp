#include "agent/tools/web/html_text.hpp"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/text.hpp"

namespace kavra::agent::web {

namespace {

// Unicode White_Space. RE2's own \s is ASCII only, and a page's no-break spaces and
// ideographic spaces beside its line breaks must go with them.
#define KAVRA_UNICODE_SPACE \
    "[\\x{9}-\\x{D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]"

constexpr std::string_view hidden_blocks_pattern =
    "(?is)<(script|style|noscript|svg|head)[^>]*>.*?</" KAVRA_UNICODE_SPACE "*(script|style|noscript|svg|head)"
    KAVRA_UNICODE_SPACE "*>|<!--.*?-->";
constexpr std::string_view line_breaks_pattern =
    "(?i)<br" KAVRA_UNICODE_SPACE "*/?>|</(p|div|li|tr|h[1-6]|section|article|header|footer|pre|blockquote|table)"
    KAVRA_UNICODE_SPACE "*>";
constexpr std::string_view tags_pattern = "(?s)<[^>]+>";
constexpr std::string_view blanks_pattern = "[ \\t\\r\\f\\x0B]+";
constexpr std::string_view blank_lines_pattern =
    KAVRA_UNICODE_SPACE "*\\n" KAVRA_UNICODE_SPACE "*(\\n" KAVRA_UNICODE_SPACE "*)*";

#undef KAVRA_UNICODE_SPACE

struct HtmlTextRegexes {
    RE2 hidden_blocks;
    RE2 line_breaks;
    RE2 tags;
    RE2 blanks;
    RE2 blank_lines;
};

RE2::Options options()
{
    RE2::Options out;
    // A fault is reported once, below, with the pattern; RE2's own log would only repeat it.
    out.set_log_errors(false);
    return out;
}

// The patterns are fixed: one that does not compile is a fault of this program.
const HtmlTextRegexes& regexes()
{
    static const HtmlTextRegexes compiled{
        RE2(hidden_blocks_pattern, options()), RE2(line_breaks_pattern, options()), RE2(tags_pattern, options()),
        RE2(blanks_pattern, options()),        RE2(blank_lines_pattern, options()),
    };
    static const bool checked = [] {
        for (const RE2* re : {&compiled.hidden_blocks, &compiled.line_breaks, &compiled.tags, &compiled.blanks,
                              &compiled.blank_lines}) {
            if (!re->ok()) {
                std::fprintf(stderr, "регулярное выражение: %s (%s)\n", re->pattern().c_str(), re->error().c_str());
                std::abort();
            }
        }
        return true;
    }();
    (void)checked;
    return compiled;
}

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    if (text.find(from) == std::string::npos)
        return;
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t found = text.find(from); found != std::string::npos; found = text.find(from, start)) {
        out.append(text, start, found - start);
        out += to;
        start = found + from.size();
    }
    out.append(text, start, std::string::npos);
    text = std::move(out);
}

}  // namespace

std::string html_to_text(std::string html)
{
    const HtmlTextRegexes& re = regexes();
    std::string text = std::move(html);
    RE2::GlobalReplace(&text, re.hidden_blocks, " ");
    RE2::GlobalReplace(&text, re.line_breaks, "\n");
    RE2::GlobalReplace(&text, re.tags, " ");
    // "&amp;" last, so an escaped entity comes out as the entity's text, not its character.
    replace_all(text, "&nbsp;", " ");
    replace_all(text, "&quot;", "\"");
    replace_all(text, "&#39;", "'");
    replace_all(text, "&apos;", "'");
    replace_all(text, "&lt;", "<");
    replace_all(text, "&gt;", ">");
    replace_all(text, "&amp;", "&");
    RE2::GlobalReplace(&text, re.blanks, " ");
    RE2::GlobalReplace(&text, re.blank_lines, "\n");
    return std::string(text::trim(text));
}

}  // namespace kavra::agent::web
