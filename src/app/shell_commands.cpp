#include "app/commands.hpp"
#include "app/dispatcher.hpp"

namespace kavra::app {

namespace {

// Registered for the front end's diagnostics; it only checks its argument.
Result<Json> test_log(Call& call)
{
    auto line = call.arg<std::string>("line");
    if (!line)
        return std::move(line).error();
    return Json(nullptr);
}

}  // namespace

void register_shell_commands(Dispatcher& dispatcher)
{
    dispatcher.add_sync("test_log", test_log);
}

}  // namespace kavra::app
