/*
 * Turns a request of an agent run into a Telegram message with buttons, and a button press or a
 * plain text back into an agent reply. A record is registered in the shared Telegram state first;
 * the number it gets goes into the button data and finds the record again when a press arrives. A
 * press takes the record out, is checked against its kind and ends in agent::deliver_reply.
 * Several questions go round one by one: the answers gather in the record, which is registered
 * under a new number for each next question.
 */
#include "background/telegram_questions.hpp"

#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "agent/agent.hpp"
#include "agent/runtime/run_commands.hpp"
#include "host/app.hpp"
#include "background/telegram_bridge.hpp"
#include "background/telegram_send.hpp"
#include "core/text.hpp"

namespace kavra::background {

namespace asio = boost::asio;

namespace {

// The longest diff a permission message shows, in characters.
constexpr std::size_t ask_diff_limit_chars = 1500;
// The most option buttons of one question.
constexpr std::size_t question_option_limit = 8;

// A non-object, a missing key or a value that is not a string gives an empty string. The type
// check is needed because get<std::string>() throws on any other JSON type.
std::string string_at(const Json& object, const char* key)
{
    if (!object.is_object())
        return {};
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A fenced block on lines of its own; the HTML conversion makes it a <pre> element.
std::string fenced(std::string_view content, std::string_view language = {})
{
    // The leading line feed takes the fence off the question's line: "ls" without a language
    // becomes a line feed, the opening fence, "ls" and the closing fence.
    std::string out = "\n```";
    out += language;
    out += '\n';
    out += content;
    out += "\n```";
    return out;
}

// Picks the wording by tool; a tool without a case of its own is only named in the general
// question at the end.
std::string describe_permission(const Json& request)
{
    const std::string tool = string_at(request, "tool");
    // A named local, because `input` and `preview` below are references that may bind to it for
    // the whole function.
    const Json empty = Json::object();
    auto input_at = request.find("input");
    const Json& input = input_at != request.end() ? *input_at : empty;

    // Checked before the built-in names, so a call with an "mcp" object shows its server and its
    // whole input. The replace handler matters: by default dump() throws on text that is not valid
    // UTF-8.
    if (auto mcp = request.find("mcp"); mcp != request.end() && mcp->is_object())
        return "Вызвать «" + string_at(*mcp, "tool") + "» (MCP-сервер «" + string_at(*mcp, "server") + "»)?"
            + fenced(input.dump(2, ' ', false, Json::error_handler_t::replace));
    // With the description "List files" and the command "ls" the owner reads «List files» in the
    // question and "$ ls" in the block.
    if (tool == "Bash") {
        std::string description = string_at(input, "description");
        std::string named = description.empty() ? std::string() : " «" + description + "»";
        return "Выполнить команду" + named + "?" + fenced("$ " + string_at(input, "command"));
    }
    if (tool == "Read" || tool == "Glob" || tool == "Grep") {
        std::string path = string_at(input, "file_path");
        if (path.empty())
            path = string_at(input, "path");
        // A request with "why" gets its reason from permission_text, so the wording here does not
        // name the project folder as the cause.
        if (request.contains("why"))
            return "Прочитать " + path + "?";
        return "Прочитать вне папки проекта: " + path + "?";
    }
    if (tool == "Write" || tool == "Edit") {
        // The path of the preview wins over the one in the tool input whenever the preview has
        // that key.
        auto preview_at = request.find("preview");
        const Json& preview = preview_at != request.end() ? *preview_at : empty;
        std::string path = preview.is_object() && preview.contains("path") ? string_at(preview, "path")
                                                                            : string_at(input, "file_path");
        // Compared as JSON values, so a "created" of another type counts as false instead of
        // throwing. An Edit always reads as a change.
        bool created = tool == "Write" && preview.is_object() && preview.value("created", Json(false)) == Json(true);
        std::string diff = string_at(preview, "diff");
        return std::string(created ? "Создать" : "Изменить") + " файл `" + path + "`?"
            + fenced(text::take_chars(diff, ask_diff_limit_chars), "diff");
    }
    if (tool == "Browser") {
        if (string_at(input, "action") == "eval")
            return "Выполнить скрипт на странице?" + fenced(string_at(input, "script"));
        return "Открыть в браузере " + string_at(input, "url") + "?";
    }
    if (tool == "WebFetch")
        return "Открыть страницу " + string_at(input, "url") + "?";
    return "Разрешить " + tool + "?";
}

Json button(std::string text, std::string data)
{
    return Json{{"text", std::move(text)}, {"callback_data", std::move(data)}};
}

// For example 'p', 7 and "allow" give "p|7|allow". Telegram limits button data to 64 bytes; the
// longest fixed choice, "acceptEdits", with a ten-digit number takes 24.
std::string callback_data(char kind, std::uint32_t number, std::string_view choice)
{
    std::string data(1, kind);
    data += '|';
    data += std::to_string(number);
    data += '|';
    data += choice;
    return data;
}

// The question number of button data: unsigned 32-bit decimal, a leading "+" allowed.
std::optional<std::uint32_t> parse_question_number(std::string_view field)
{
    // std::from_chars does not accept a plus sign itself. Only one is removed, so "+7" is 7 and
    // "++7" fails.
    if (field.starts_with('+'))
        field.remove_prefix(1);
    if (field.empty())
        return std::nullopt;
    std::uint32_t number = 0;
    auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), number);
    // The error code catches overflow such as "4294967296"; the end check catches trailing
    // characters, as in "7x".
    if (error != std::errc() || end != field.data() + field.size())
        return std::nullopt;
    return number;
}

// The views point into the caller's string, which must outlive them. Empty fields are kept: "p|7|"
// gives three, the last one empty, and an empty string gives one.
std::vector<std::string_view> split_fields(std::string_view data)
{
    std::vector<std::string_view> fields;
    for (;;) {
        auto bar = data.find('|');
        fields.push_back(data.substr(0, bar));
        // Must return before the prefix is removed: npos + 1 wraps to 0, nothing would be cut off
        // and the loop would not end.
        if (bar == std::string_view::npos)
            return fields;
        data.remove_prefix(bar + 1);
    }
}

// These letters must stay equal to the ones the keyboards put into their button data, or presses
// of that kind are answered as stale.
char kind_letter(QuestionKind kind)
{
    switch (kind) {
    case QuestionKind::permission:
        return 'p';
    case QuestionKind::plan:
        return 'm';
    case QuestionKind::question:
        return 'q';
    }
    return '?';
}

// Only what a button of the kind offers: crafted data must not pick a decision or a mode that
// no button shows (a plan approved into "bypass", say).
bool is_offered_choice(QuestionKind kind, std::string_view choice)
{
    // A new button in permission_keyboard or plan_keyboard needs its choice word here too,
    // otherwise its press is refused.
    switch (kind) {
    case QuestionKind::permission:
        return choice == "allow" || choice == "always" || choice == "deny";
    case QuestionKind::plan:
        return choice == "acceptEdits" || choice == "guarded" || choice == "default" || choice == "deny";
    case QuestionKind::question:
        return true;
    }
    return false;
}

const std::string stale_answer = "Устарело";

// Sends the next question of a record after a press. It reads the token itself because
// handle_callback is not given one, and takes the record by value so that the coroutine owns it.
asio::awaitable<void> send_question_task(host::App& app, Telegram& telegram, PendingQuestion question)
{
    auto token = co_await read_bot_token(app);
    if (!token)
        co_return;
    auto sending = send_question(telegram, std::move(*token), std::move(question));
    co_await std::move(sending);
}

}  // namespace

std::string permission_text(const Json& request)
{
    std::string reason;
    if (auto why = request.find("why"); why != request.end() && why->is_string())
        reason = "\nПочему спрашиваю: " + why->get<std::string>();
    return "🔐 " + describe_permission(request) + reason;
}

Json permission_keyboard(std::uint32_t number, bool has_rule)
{
    Json row = Json::array();
    row.push_back(button("Разрешить", callback_data('p', number, "allow")));
    if (has_rule)
        row.push_back(button("Всегда в этом чате", callback_data('p', number, "always")));
    row.push_back(button("Отклонить", callback_data('p', number, "deny")));
    // Telegram expects an array of rows, each an array of buttons, so even a single row is
    // wrapped.
    return Json::array({row});
}

// Apart from "deny", the choice words are the mode names that handle_callback passes on to the
// agent unchanged.
Json plan_keyboard(std::uint32_t number)
{
    return Json::array({
        Json::array({button("Начать: правки сами", callback_data('m', number, "acceptEdits"))}),
        Json::array({button("Начать: спросит при риске", callback_data('m', number, "guarded"))}),
        Json::array({button("Начать: спрашивать", callback_data('m', number, "default"))}),
        Json::array({button("Доработать", callback_data('m', number, "deny"))}),
    });
}

asio::awaitable<void> send_ask(Telegram& telegram, std::string token, Json payload)
{
    // flush_steps only views the token, so it has to finish before the token is moved into
    // send_question below.
    auto flushing = flush_steps(telegram, token);
    co_await std::move(flushing);

    const Json empty = Json::object();
    auto request_at = payload.find("request");
    const Json& request = request_at != payload.end() && request_at->is_object() ? *request_at : empty;
    PendingQuestion question;
    question.chat_id = string_at(payload, "chatId");
    question.ask_id = string_at(request, "id");
    const std::string tool = string_at(request, "tool");
    if (tool == "AskUserQuestion") {
        question.kind = QuestionKind::question;
        if (auto input = request.find("input"); input != request.end() && input->is_object()) {
            if (auto questions = input->find("questions"); questions != input->end() && questions->is_array())
                question.questions = *questions;
        }
        // send_question registers the record itself; registering it here as well would leave a
        // second record waiting.
        auto sending = send_question(telegram, std::move(token), std::move(question));
        co_await std::move(sending);
        co_return;
    }
    question.kind = tool == "ExitPlanMode" ? QuestionKind::plan : QuestionKind::permission;
    // Copied now because the next line moves the record away.
    const QuestionKind kind = question.kind;
    // Registered before sending: the buttons need the number, and a press may arrive before
    // send_message returns.
    std::uint32_t number = telegram.register_question(std::move(question));
    std::string text;
    Json keyboard;
    if (kind == QuestionKind::plan) {
        text = "📋 План готов:\n\n";
        if (auto input = request.find("input"); input != request.end())
            text += string_at(*input, "plan");
        keyboard = plan_keyboard(number);
    } else {
        text = permission_text(request);
        // A null rule counts as none. The contains() check must come first, since reading a
        // missing key of a const object is undefined.
        keyboard = permission_keyboard(number, request.contains("rule") && !request["rule"].is_null());
    }
    auto sending = send_message(telegram, token, text, std::move(keyboard));
    auto message = co_await std::move(sending);
    // If the owner has already answered, the record is gone and this call changes nothing.
    if (message)
        telegram.note_question_message(number, *message);
}

asio::awaitable<void> send_question(Telegram& telegram, std::string token, PendingQuestion question)
{
    if (question.kind != QuestionKind::question || !question.questions.is_array() || question.questions.empty())
        co_return;
    // A copy, because the record with its list is moved into the registry on the next line.
    const Json first = question.questions.front();
    std::uint32_t number = telegram.register_question(std::move(question));
    std::string text = "❓ " + string_at(first, "question") + "\n\nВыберите вариант или ответьте своим сообщением.";
    Json keyboard = Json::array();
    if (auto options = first.find("options"); options != first.end() && options->is_array()) {
        // The button carries the option's position from zero: "q|7|1" is the second option of
        // question 7. Options past the limit get no button.
        for (std::size_t index = 0; index < options->size() && index < question_option_limit; ++index) {
            std::string label = string_at((*options)[index], "label");
            // Telegram does not accept a button with an empty text.
            if (label.empty())
                label = "?";
            keyboard.push_back(Json::array({button(std::move(label), callback_data('q', number, std::to_string(index)))}));
        }
    }
    auto sending = send_message(telegram, token, text, std::move(keyboard));
    auto message = co_await std::move(sending);
    if (message)
        telegram.note_question_message(number, *message);
}

asio::awaitable<std::string> handle_callback(host::App& app, Telegram& telegram, std::string data)
{
    std::vector<std::string_view> fields = split_fields(data);
    std::optional<std::uint32_t> number = fields.size() >= 2 ? parse_question_number(fields[1]) : std::nullopt;
    if (!number)
        co_return stale_answer;
    // Finding and removing are one step, so of two presses on the same message only the first gets
    // the record.
    std::optional<PendingQuestion> record = telegram.take_question(*number);
    if (!record)
        co_return "На это уже ответили";
    // The size is checked first so that the letter can be read from an empty field's data:
    // "|7|allow" stops here.
    if (fields[0].size() != 1 || fields[0][0] != kind_letter(record->kind))
        co_return stale_answer;
    std::string choice(fields.size() >= 3 ? fields[2] : std::string_view());
    if (!is_offered_choice(record->kind, choice))
        co_return stale_answer;

    auto& agent = app.state<agent::Agent>();
    agent::Reply reply;
    std::string answer;
    switch (record->kind) {
    case QuestionKind::permission:
        reply.decision = choice;
        answer = choice == "deny" ? "Отклонено" : "Разрешено";
        break;
    case QuestionKind::plan:
        if (choice == "deny") {
            reply.decision = "deny";
            answer = "Доработать";
        } else {
            // Pressing "m|7|guarded" gives the decision "allow" with the answers {"mode":
            // "guarded"}.
            reply.decision = "allow";
            reply.answers = Json{{"mode", choice}};
            answer = "Начинаю";
        }
        break;
    case QuestionKind::question: {
        // A copy, since the question is erased from the record below while its text and options
        // are still in use.
        Json current = record->questions.is_array() && !record->questions.empty() ? record->questions.front()
                                                                                   : Json::object();
        std::string label;
        std::size_t index = 0;
        auto [end, error] = std::from_chars(choice.data(), choice.data() + choice.size(), index);
        if (!choice.empty() && error == std::errc() && end == choice.data() + choice.size()) {
            // Choice "1" looks up "/options/1/label"; contains() answers false for a path that
            // does not exist, where at() would throw.
            auto pointer = Json::json_pointer("/options/" + std::to_string(index) + "/label");
            if (current.contains(pointer) && current.at(pointer).is_string())
                label = current.at(pointer).get<std::string>();
        }
        record->answers[string_at(current, "question")] = label;
        if (!record->questions.empty())
            record->questions.erase(record->questions.begin());
        if (!record->questions.empty()) {
            // Nothing reaches the agent until the last question is answered: with three questions,
            // two presses end here and the third delivers all the answers. Sending in a task of
            // its own lets the press be answered without waiting for the next message.
            spawn_bridge_task(app, send_question_task(app, telegram, std::move(*record)));
            co_return "Принято";
        }
        reply.decision = "allow";
        reply.answers = record->answers;
        answer = "Ответ передан";
        break;
    }
    }
    auto delivered = agent::deliver_reply(agent, record->chat_id, record->ask_id, std::move(reply));
    // The record is already taken at this point; the owner sees the error text as the answer to
    // the press.
    if (!delivered)
        co_return delivered.error().message;
    co_return answer;
}

bool answer_pending_question(host::App& app, Telegram& telegram, std::string_view text)
{
    // Only records of the agent's own questions are taken, so a plain text does not decide a
    // waiting permission or plan.
    std::optional<PendingQuestion> record = telegram.take_first_question();
    if (!record)
        return false;
    // Answers already given by buttons stay. If the first of three questions was answered by a
    // press, the text becomes the answer to the other two.
    if (record->questions.is_array()) {
        for (const auto& question : record->questions)
            record->answers[string_at(question, "question")] = std::string(text);
    }
    agent::Reply reply;
    reply.decision = "allow";
    reply.answers = std::move(record->answers);
    (void)agent::deliver_reply(app.state<agent::Agent>(), record->chat_id, record->ask_id, std::move(reply));
    // True means that a record was taken, whatever came of the delivery.
    return true;
}

}  // namespace kavra::background
