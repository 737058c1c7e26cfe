#pragma once

#include <cstddef>
#include <optional>

#include "core/json.hpp"

namespace kavra::agent {

class RunHost;
struct ToolOutcome;

// A TodoWrite list as it is stored and shown: items {"activeForm", "content", "status"}.
struct TodoList {
    Json items = Json::array();
    std::size_t completed = 0;
};

// Reads the `todos` of a TodoWrite input: none when it is not an array. Items that are not
// objects or have no non-blank text `content` are dropped; the content is trimmed; a status
// other than "pending", "in_progress" or "completed" becomes "pending"; a missing or non-text
// `activeForm` takes the trimmed content.
std::optional<TodoList> normalise_todos(const Json& input);

// The TodoWrite tool: stores the normalised list through the host's `save_todos` and answers
// "Список задач обновлён: выполнено {} из {}. Продолжай по списку." with meta {"todos": list};
// "не задан список todos" (an error) when `todos` is not an array.
ToolOutcome todo_write(RunHost& host, const Json& input);

}  // namespace kavra::agent
