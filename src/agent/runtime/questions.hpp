#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"

namespace kavra::agent {

class RunHost;
struct ToolOutcome;

// "Ответы пользователя:\n" and one line "— {question}: {answer}\n" per element of `questions`:
// a text answer as it is, an array answer's text items joined by ", ", anything else or a
// missing answer "(нет ответа)".
std::string format_question_answers(const Json& questions, const Json& answers);

// The AskUserQuestion tool, carried out in place: asks the user through the host and turns the
// reply into the tool's outcome. Never fails towards the caller.
boost::asio::awaitable<ToolOutcome> ask_user_question(RunHost& host, std::string id, Json input);

}  // namespace kavra::agent
