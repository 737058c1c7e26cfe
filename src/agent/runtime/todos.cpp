#include "agent/runtime/todos.hpp"

#include <string>

#include "agent/runtime/run.hpp"
#include "agent/runtime/tool_outcome.hpp"
#include "core/text.hpp"

namespace kavra::agent {

std::optional<TodoList> normalise_todos(const Json& input)
{
    if (!input.is_object())
        return std::nullopt;
    auto todos = input.find("todos");
    if (todos == input.end() || !todos->is_array())
        return std::nullopt;

    TodoList list;
    for (const auto& item : *todos) {
        if (!item.is_object())
            continue;
        auto content = item.find("content");
        if (content == item.end() || !content->is_string())
            continue;
        const std::string trimmed(text::trim(content->get_ref<const std::string&>()));
        if (trimmed.empty())
            continue;
        std::string status = "pending";
        if (auto it = item.find("status"); it != item.end() && it->is_string()) {
            const auto& given = it->get_ref<const std::string&>();
            if (given == "pending" || given == "in_progress" || given == "completed")
                status = given;
        }
        // Only the fallback is trimmed; a given activeForm is kept exactly as sent.
        std::string active = trimmed;
        if (auto it = item.find("activeForm"); it != item.end() && it->is_string())
            active = it->get<std::string>();
        // Counted after the drops above, so completed never exceeds the number of items.
        if (status == "completed")
            ++list.completed;
        list.items.push_back(Json{{"activeForm", std::move(active)}, {"content", trimmed}, {"status", std::move(status)}});
    }
    return list;
}

ToolOutcome todo_write(RunHost& host, const Json& input)
{
    auto list = normalise_todos(input);
    if (!list)
        return ToolOutcome::error("не задан список todos");
    // Taken before the items are moved out below: function arguments have no fixed evaluation
    // order, so the size could otherwise be read from a moved-from list.
    const std::size_t kept = list->items.size();
    host.save_todos(list->items);
    return ToolOutcome::ok("Список задач обновлён: выполнено " + std::to_string(list->completed) + " из " +
                               std::to_string(kept) + ". Продолжай по списку.",
                           Json{{"todos", std::move(list->items)}});
}

}  // namespace kavra::agent
