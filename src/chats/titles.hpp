#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kavra::host {
class App;
class Dispatcher;
}  // namespace kavra::host

// Short chat titles made from the first message and its attachments: locally from a file name
// when there is no text, by the service's site for the service account, by one model call for
// any other provider. What comes back is cleaned and accepted only when it is usable.
namespace kavra::chats {

// The system text of the title model call (twelve lines, 681 characters).
extern const std::string_view TITLE_SYSTEM_PROMPT;

// One attached file as the title sees it: its name and kind ("image", "audio", "video", "doc",
// anything else).
struct TitleFile {
    std::string name;
    std::string type;
};

// "Картинка", "Аудио", "Видео", "Документ", else "Файл" (exact, case-sensitive comparison).
std::string attachment_kind_word(std::string_view type);

// The text when it has at most `limit_chars` characters, else its first `limit_chars`
// characters and "…".
std::string truncate_title_part(std::string_view text, std::size_t limit_chars);

// The text without spaces, tabs, straight and typographic quotes, backquotes, asterisks and
// underscores at its ends.
std::string trim_title_quotes(std::string_view text);

// Lower-cased (full mapping), every character that is neither a letter nor a number made a
// space, words joined by single spaces.
std::string normalize_for_comparison(std::string_view text);

// The title in an answer: its first non-blank line without list marks, a leading label such as
// "Название чата:", quotes and end punctuation; white space runs made one space; the first
// character upper-cased; more than 60 characters cut at a word boundary. May be empty.
std::string clean_title(std::string_view raw);

// At least 2 characters and at most 9 words, and not a mere repetition of a message of 7 words
// or more.
bool title_is_usable(std::string_view title, std::string_view message);

// The title for a chat whose first message is `text`, or a Russian error text. Needs the
// states LocalChats' neighbours register at set-up (SiteApiSource, the providers and their
// HTTP clients). Cancelling the awaiting task stops the request.
boost::asio::awaitable<Result<std::string>> generate_title(host::App& app, std::string provider_id,
                                                           std::string model, std::string text,
                                                           std::vector<TitleFile> files);

// Registers chat_title {providerId, model, text, files, reply} (reply-style).
void register_title_command(host::Dispatcher& dispatcher);

}  // namespace kavra::chats
