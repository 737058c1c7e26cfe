/*
 * Puts questions to the user through the host and turns the reply into text for the tool outcome.
 * The coroutine checks the input, waits for the reply, then either reports a refusal or has the
 * answers formatted, each one looked up by the full text of its question. Missing questions and a
 * refusal both come back as error outcomes.
 */
#include "agent/runtime/questions.hpp"

#include "agent/runtime/run.hpp"
#include "agent/runtime/tool_outcome.hpp"

namespace kavra::agent {

namespace {

// A list keeps only its text items, so ["a", 3, "b"] gives "a, b". An empty list gives an empty
// text, not the phrase for a missing answer.
std::string answer_text(const Json& answers, const std::string& question)
{
    if (!answers.is_object())
        return "(нет ответа)";
    auto it = answers.find(question);
    if (it == answers.end())
        return "(нет ответа)";
    if (it->is_string())
        return it->get<std::string>();
    if (it->is_array()) {
        std::string out;
        bool first = true;
        for (const auto& item : *it) {
            if (!item.is_string())
                continue;
            if (!first)
                out += ", ";
            out += item.get_ref<const std::string&>();
            first = false;
        }
        return out;
    }
    return "(нет ответа)";
}

}  // namespace

std::string format_question_answers(const Json& questions, const Json& answers)
{
    std::string out = "Ответы пользователя:\n";
    if (!questions.is_array())
        return out;
    for (const auto& item : questions) {
        std::string question;
        if (item.is_object()) {
            if (auto it = item.find("question"); it != item.end() && it->is_string())
                question = it->get<std::string>();
        }
        out += "— ";
        out += question;
        out += ": ";
        out += answer_text(answers, question);
        out += '\n';
    }
    return out;
}

boost::asio::awaitable<ToolOutcome> ask_user_question(RunHost& host, std::string id, Json input)
{
    const Json* questions = nullptr;
    if (input.is_object()) {
        auto it = input.find("questions");
        if (it != input.end() && it->is_array() && !it->empty())
            questions = &*it;
    }
    if (!questions)
        co_return ToolOutcome::error("не заданы вопросы (questions)");

    // `input` is copied here, not moved: `questions` points into it and is read again after the
    // wait.
    Json request{{"id", id}, {"tool", "AskUserQuestion"}, {"input", input}};
    // Awaitables are made in a statement of their own: g++ 12 destroys by-value arguments of a
    // call inside a co_await expression twice.
    auto asking = host.ask(std::move(request), id);
    Reply reply = co_await std::move(asking);
    if (reply.decision == "deny" || !reply.answers)
        co_return ToolOutcome::error("Пользователь не стал отвечать. Продолжай по своему усмотрению или спроси иначе.",
                                     Json{{"denied", true}});
    // The text is built first, because the next statement moves the answers out of the reply.
    std::string text = format_question_answers(*questions, *reply.answers);
    co_return ToolOutcome::ok(std::move(text), Json{{"answers", std::move(*reply.answers)}});
}

}  // namespace kavra::agent
