#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavra::background {

// The most characters (Unicode scalar values) of one message part, under Telegram's limit with
// room for the HTML that conversion adds.
inline constexpr std::size_t telegram_part_limit_chars = 3500;
// Telegram's limit of one message's text, which it counts in UTF-16 code units (a character
// beyond U+FFFF, such as most emoji, takes two).
inline constexpr std::size_t telegram_message_limit_utf16 = 4096;

// Cuts a text into message parts of at most about 3,500 characters at line ends, each of which
// also stays within `telegram_message_limit_utf16` as it is sent, in either form: converted by
// `markdown_to_telegram_html` (escapes and tags counted) and as the plain part. A line longer
// than either limit goes out in the longest pieces within both, ahead of the part being filled,
// each ending between whole user-perceived characters (a flag, an emoji with its modifiers, a
// letter with its accents) unless one such character alone is too long. A code fence open at a
// cut is closed at the end of one part ("```") and opened again with its own line at the start
// of the next. The last part loses its trailing white space; an empty text gives one empty part.
std::vector<std::string> split_message(std::string_view text);

// The small HTML subset Telegram accepts, from the Markdown the agent writes: "&", "<" and ">"
// escaped; backtick spans as <code> (an unmatched backtick runs to the line's end); "**" pairs
// as <b>, closed at a backtick or the line's end; fenced blocks as <pre> (one still open is
// closed at the end). Nothing else is converted. Trailing white space is removed.
std::string markdown_to_telegram_html(std::string_view part);

}  // namespace kavra::background
