/*
 * Turns a chat's first message into a short title. generate_title trims the text and takes one of
 * three ways: a file name when the text is blank, the site for the service provider, one model
 * call otherwise. Both remote ways pass the answer through clean_title and then title_is_usable,
 * and end in an error text when nothing usable is left. The chat_title command checks its
 * arguments up front and returns a task that holds them itself, so the task does not refer back to
 * the call object.
 */
#include "chats/titles.hpp"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <tuple>
#include <optional>
#include <utility>

#include "host/app.hpp"
#include "host/dispatcher.hpp"
#include "chats/site_api.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"
#include "llm/ask_once.hpp"
#include "llm/provider_target.hpp"

namespace kavra::chats {

const std::string_view TITLE_SYSTEM_PROMPT =
    "Ты придумываешь короткое название чата для списка чатов — как заголовок темы разговора.\n"
    "Правила:\n"
    "- не отвечай на сообщение и не выполняй просьбу — только назови, о чём разговор;\n"
    "- 2–6 слов, на языке сообщения, с заглавной буквы, без кавычек, эмодзи и точки в конце;\n"
    "- не повторяй сообщение дословно — назови суть: что нужно сделать или что обсуждается;\n"
    "- если к сообщению приложены файлы, учитывай их тип и названия.\n"
    "Примеры:\n"
    "«Сколько будет 2+2?» → Простой пример на сложение\n"
    "«напиши письмо начальнику что я заболел и не приду завтра» → Письмо о болезни начальнику\n"
    "«привет» → Приветствие\n"
    "«fix this: KeyError 'id' in my flask app» → Fixing KeyError in Flask\n"
    "Ответь только названием.";

namespace {

// RE2's \s is ASCII only; titles come in any script, so white space is Unicode White_Space
// spelled out.
#define KAVRA_WHITE_SPACE "[\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]"

struct TitlePatterns {
    // A separator must follow the label: "Тема: Отпуск" becomes "Отпуск", while "Тема отпуска"
    // stays whole.
    RE2 prefix{"(?i)^" KAVRA_WHITE_SPACE "*(название( чата)?|заголовок|тема|title|chat title|topic)" KAVRA_WHITE_SPACE
               "*[:：—-]" KAVRA_WHITE_SPACE "*"};
    RE2 whitespace{KAVRA_WHITE_SPACE "+"};
    // (?s) lets the dot cross line feeds; the lazy match ends at the nearest closing tag, so text
    // between two blocks survives. A block that is never closed does not match.
    RE2 think_block{"(?s)<think>.*?</think>"};
};

#undef KAVRA_WHITE_SPACE

// Compiled once, on first use, and only read afterwards.
const TitlePatterns& patterns()
{
    static std::once_flag once;
    static const TitlePatterns* compiled = nullptr;
    // The object is never deleted, so the patterns stay valid even for a call made during static
    // destruction.
    std::call_once(once, [] { compiled = new TitlePatterns(); });
    return *compiled;
}

bool in_set(char32_t c, std::u32string_view set)
{
    return set.find(c) != std::u32string_view::npos;
}

// Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of the last character: in "a»"
// (61 C2 BB) from index 2 to 1. Needs a non-empty text, since size() - 1 would wrap; trim_end_of
// checks that first.
std::size_t last_char_start(std::string_view text)
{
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        --start;
    return start;
}

// Compares whole characters, because the sets hold multi-byte marks, and stops at an invalid
// sequence. The result is a view into the caller's bytes.
std::string_view trim_start_of(std::string_view text, std::u32string_view set)
{
    while (!text.empty()) {
        auto c = text::decode_at(text, 0);
        if (!c.valid || !in_set(c.value, set))
            break;
        text.remove_prefix(c.length);
    }
    return text;
}

std::string_view trim_end_of(std::string_view text, std::u32string_view set)
{
    while (!text.empty()) {
        const std::size_t start = last_char_start(text);
        auto c = text::decode_at(text, start);
        // The decoded character must end exactly at the end of the text. With stray continuation
        // bytes behind it, removing c.length bytes would cut in the wrong place.
        if (!c.valid || start + c.length != text.size() || !in_set(c.value, set))
            break;
        text.remove_suffix(c.length);
    }
    return text;
}

constexpr std::u32string_view leading_marks = U"#*-• ";
constexpr std::u32string_view quote_chars = U" \t\"'`«»“”„*_";
// "?" and "!" are absent, so a title that ends in one keeps it.
constexpr std::u32string_view trailing_punctuation = U" .…;:,";
constexpr std::u32string_view cut_end_punctuation = U" ,;:—-";

// Accepts the Unicode categories Nd, Nl and No besides letters, so "Ⅳ" and "²" count as numbers.
bool is_letter_or_number(char32_t c)
{
    if (text::is_letter(c))
        return true;
    const auto category = u_charType(static_cast<UChar32>(c));
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// Relies on collapse_whitespace leaving single spaces between words and none at the ends: two
// spaces mean three words.
std::size_t word_count(std::string_view text)
{
    std::string collapsed = text::collapse_whitespace(text);
    if (collapsed.empty())
        return 0;
    return static_cast<std::size_t>(std::count(collapsed.begin(), collapsed.end(), ' ')) + 1;
}

}  // namespace

std::string attachment_kind_word(std::string_view type)
{
    if (type == "image")
        return "Картинка";
    if (type == "audio")
        return "Аудио";
    if (type == "video")
        return "Видео";
    if (type == "doc")
        return "Документ";
    return "Файл";
}

std::string truncate_title_part(std::string_view text, std::size_t limit_chars)
{
    if (text::char_count(text) <= limit_chars)
        return std::string(text);
    // The ellipsis comes on top of the limit, so a cut text is limit_chars + 1 characters long.
    return std::string(text::take_chars(text, limit_chars)) + "…";
}

std::string trim_title_quotes(std::string_view text)
{
    return std::string(trim_end_of(trim_start_of(text, quote_chars), quote_chars));
}

std::string normalize_for_comparison(std::string_view text)
{
    std::string lower = text::to_lower(text);
    std::string spaced;
    spaced.reserve(lower.size());
    for (std::size_t pos = 0; pos < lower.size();) {
        auto c = text::decode_at(lower, pos);
        // Punctuation and invalid bytes alike become a space, so they separate words: "Сколько
        // будет 2+2?" gives "сколько будет 2 2". The loop needs a non-zero c.length for invalid
        // bytes too, or it would not advance.
        if (c.valid && is_letter_or_number(c.value))
            spaced.append(lower, pos, c.length);
        else
            spaced.push_back(' ');
        pos += c.length;
    }
    return text::collapse_whitespace(spaced);
}

std::string clean_title(std::string_view raw)
{
    std::string_view line;
    // The bound includes raw.size(), where substr is still valid and gives an empty line; the step
    // after the last line goes past it and ends the loop. If every line is blank, `line` stays
    // empty and so does the title.
    for (std::size_t start = 0; start <= raw.size();) {
        std::size_t end = raw.find('\n', start);
        if (end == std::string_view::npos)
            end = raw.size();
        std::string_view trimmed = text::trim(raw.substr(start, end - start));
        if (!trimmed.empty()) {
            line = trimmed;
            break;
        }
        start = end + 1;
    }

    // The order of these steps matters. "- Название: «План отпуска»." loses the list mark, so the
    // label stands at the start where the anchored pattern can match it. The first quote trim
    // removes "«" but is stopped at the end by the full stop; once that is gone, the second trim
    // reaches "»" and leaves "План отпуска".
    std::string title(trim_start_of(line, leading_marks));
    RE2::Replace(&title, patterns().prefix, "");
    title = trim_title_quotes(title);
    title = std::string(trim_end_of(title, trailing_punctuation));
    title = trim_title_quotes(title);
    // Done before the length check, so runs of white space don't use up the limit and the search
    // for a plain space below also finds former tabs and no-break spaces.
    RE2::GlobalReplace(&title, patterns().whitespace, " ");
    if (!title.empty()) {
        auto first = text::decode_at(title, 0);
        // An upper-case form can differ in byte length, so the title is rebuilt instead of being
        // patched in place.
        title = text::to_upper(std::string_view(title).substr(0, first.length)) + title.substr(first.length);
    }

    constexpr std::size_t max_chars = 60;
    constexpr std::size_t min_kept_chars = 20;
    if (text::char_count(title) > max_chars) {
        std::string_view head = text::take_chars(title, max_chars);
        // Goes back to the last space only if more than 20 characters remain. When the only space
        // follows 12 characters, all 60 are kept and the long word is split.
        if (auto space = head.rfind(' '); space != std::string_view::npos && space > 0
                                          && text::char_count(head.substr(0, space)) > min_kept_chars)
            head = head.substr(0, space);
        // Removes a comma or dash the cut left hanging. `head` points into `title`, so the new
        // string is built before the assignment replaces those bytes.
        title = std::string(trim_end_of(head, cut_end_punctuation));
    }
    return title;
}

bool title_is_usable(std::string_view title, std::string_view message)
{
    if (text::char_count(title) < 2)
        return false;
    if (word_count(title) > 9)
        return false;
    // Empty when the title has no letter or number, such as "?!".
    std::string title_form = normalize_for_comparison(title);
    if (title_form.empty())
        return false;
    if (title_form != normalize_for_comparison(message))
        return true;
    // A short message may serve as its own title: "привет" and "Привет" compare equal and pass
    // with one word. Words are counted in the normalized form, so "2+2" is two here but one in the
    // limit of nine above.
    return word_count(title_form) < 7;
}

namespace {

// `first` and `files` refer to objects in generate_title's frame, which lives on because it awaits
// this task. Run detached, the task could outlast them.
asio::awaitable<Result<std::string>> title_from_site(host::App& app, const std::string& first,
                                                     const std::vector<TitleFile>& files)
{
    OrderedJson body = OrderedJson::object();
    body["files"] = OrderedJson::array();
    for (std::size_t i = 0; i < files.size() && i < 20; ++i) {
        OrderedJson file = OrderedJson::object();
        file["name"] = files[i].name;
        file["type"] = files[i].type;
        body["files"].push_back(std::move(file));
    }
    body["text"] = truncate_title_part(first, 4000);

    // This shared pointer keeps the client alive through the await even if another one is attached
    // meanwhile.
    auto api = app.state<SiteApiSource>().api();
    auto requesting = api->request_authed("POST", "/api/app/title", dump_compact(body));
    auto reply = co_await std::move(requesting);
    if (!reply)
        co_return std::move(reply).error();
    const Json& answer = reply->body;
    std::string raw;
    // A body of another shape leaves `raw` empty, which title_is_usable then refuses.
    if (answer.is_object()) {
        auto title = answer.find("title");
        if (title != answer.end() && title->is_string())
            raw = title->get<std::string>();
    }
    std::string cleaned = clean_title(raw);
    if (reply->status == 200 && title_is_usable(cleaned, first))
        co_return cleaned;
    // The site's own error text goes first, whatever the status; the general text below can
    // therefore also name HTTP 200, when the title was unusable.
    if (answer.is_object()) {
        auto error = answer.find("error");
        if (error != answer.end() && error->is_string())
            co_return Error(error->get<std::string>());
    }
    co_return Error("сайт не дал название (HTTP " + std::to_string(reply->status) + ")");
}

// Names at most five files, as in "Вложения: картинка «cat.png», документ «план.docx»". The prompt
// ends with the label the title should follow; if the answer repeats it, clean_title takes it off.
std::string title_prompt(const std::string& first, const std::vector<TitleFile>& files)
{
    std::string prompt = "Первое сообщение пользователя:\n«" + truncate_title_part(first, 1500) + "»\n";
    if (!files.empty()) {
        prompt += "Вложения: ";
        for (std::size_t i = 0; i < files.size() && i < 5; ++i) {
            if (i > 0)
                prompt += ", ";
            prompt += text::to_lower(attachment_kind_word(files[i].type)) + " «" + truncate_title_part(files[i].name, 60)
                      + "»";
        }
        prompt += "\n";
    }
    prompt += "\nНазвание чата:";
    return prompt;
}

asio::awaitable<Result<std::string>> title_from_model(host::App& app, std::string provider_id, const std::string& model,
                                                      const std::string& first, const std::vector<TitleFile>& files)
{
    auto asking = llm::ask_once(app, std::move(provider_id), model, std::string(text::trim(TITLE_SYSTEM_PROMPT)),
                                title_prompt(first, files), 200);
    auto reply = co_await std::move(asking);
    if (!reply)
        co_return std::move(reply).error();

    std::string answer = std::move(reply->text);
    // Must come before clean_title, which keeps only the first non-blank line and would otherwise
    // pick the reasoning.
    RE2::GlobalReplace(&answer, patterns().think_block, "");
    std::string cleaned = clean_title(answer);
    if (title_is_usable(cleaned, first))
        co_return cleaned;
    // Checked after the title, so a usable text wins even when the reply also carries an error.
    if (reply->error)
        co_return Error(*reply->error);
    co_return Error("модель не дала название");
}

}  // namespace

asio::awaitable<Result<std::string>> generate_title(host::App& app, std::string provider_id, std::string model,
                                                    std::string text, std::vector<TitleFile> files)
{
    // An own copy in this frame, since both helpers take it by reference across their awaits.
    const std::string first(text::trim(text));
    if (first.empty()) {
        // No request is made here. The first file with a non-blank name decides: " отчёт.pdf " of
        // type "doc" gives "Документ «отчёт.pdf»", without passing through clean_title.
        for (const auto& file : files) {
            std::string_view name = text::trim(file.name);
            if (!name.empty())
                co_return attachment_kind_word(file.type) + " «" + truncate_title_part(name, 40) + "»";
        }
        co_return Error("нет текста для названия");
    }
    if (provider_id == llm::service_provider_id) {
        auto asking = title_from_site(app, first, files);
        co_return co_await std::move(asking);
    }
    auto calling = title_from_model(app, std::move(provider_id), model, first, files);
    co_return co_await std::move(calling);
}

namespace {

// A `files` entry: an object whose `name` and `type` are strings; other keys are ignored.
Result<std::vector<TitleFile>> title_files(host::Call& call)
{
    auto given = call.optional_arg<Json>("files");
    if (!given)
        return std::move(given).error();
    std::vector<TitleFile> files;
    // An absent argument means no attachments, not an error.
    if (!*given)
        return files;
    const Json& list = **given;
    if (!list.is_array())
        return call.invalid("files", "invalid type: expected a sequence of struct TitleFile");
    for (const Json& item : list) {
        if (!item.is_object())
            return call.invalid("files", "invalid type: expected struct TitleFile");
        TitleFile file;
        for (const char* key : {"name", "type"}) {
            auto found = item.find(key);
            if (found == item.end())
                return call.invalid("files", std::string("missing field `") + key + "`");
            if (!found->is_string())
                return call.invalid("files", std::string("invalid type for `") + key + "`: expected a string");
        }
        // The loop above has established that both keys exist and hold strings. The value of
        // `type` is not checked, as attachment_kind_word has a word for unknown kinds.
        file.name = item["name"].get<std::string>();
        file.type = item["type"].get<std::string>();
        files.push_back(std::move(file));
    }
    return files;
}

// Reads every argument before building the task, so the first bad one is reported without a
// request being started.
Result<host::ReplyTask> chat_title(host::Call& call)
{
    auto provider_id = call.arg<std::string>("providerId");
    if (!provider_id)
        return std::move(provider_id).error();
    auto model = call.arg<std::string>("model");
    if (!model)
        return std::move(model).error();
    auto text = call.arg<std::string>("text");
    if (!text)
        return std::move(text).error();
    auto files = title_files(call);
    if (!files)
        return std::move(files).error();
    host::App* app = &call.app();
    // Shared ownership lets copies of the task use one set of arguments.
    auto args = std::make_shared<std::tuple<std::string, std::string, std::string, std::vector<TitleFile>>>(
        std::move(*provider_id), std::move(*model), std::move(*text), std::move(*files));
    return host::ReplyTask([app, args]() -> asio::awaitable<Result<Json>> {
        auto& [provider, chosen_model, message, attached] = *args;
        // generate_title takes these by value, so its frame has its own copies before the first
        // suspension, and the stored tuple keeps its contents.
        auto generating = generate_title(*app, provider, chosen_model, message, attached);
        auto title = co_await std::move(generating);
        if (!title)
            co_return std::move(title).error();
        co_return Json(std::move(*title));
    });
}

}  // namespace

void register_title_command(host::Dispatcher& dispatcher)
{
    dispatcher.add_reply("chat_title", chat_title);
}

}  // namespace kavra::chats
