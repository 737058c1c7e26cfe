/*
 * Keeps a list of the environment variables this process gave itself, so that a child's
 * environment can be built without them. Setting a variable records its name and value under one
 * mutex, and the queries read the list under the same mutex. A variable that was already present
 * from elsewhere is not recorded, so children inherit it.
 */
#include "core/own_environment.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

extern char** environ;

namespace kavra {

namespace {

std::mutex& names_mutex()
{
    static std::mutex mutex;
    return mutex;
}

// Each variable set here, with the value it was given.
std::vector<std::pair<std::string, std::string>>& set_here()
{
    static std::vector<std::pair<std::string, std::string>> variables;
    return variables;
}

}  // namespace

void set_for_this_process(const char* name, const char* value)
{
    std::lock_guard lock(names_mutex());
    auto& variables = set_here();
    auto own = std::find_if(variables.begin(), variables.end(), [&](const auto& set) { return set.first == name; });
    if (const char* present = std::getenv(name)) {
        // Set here before and unchanged, it stays ours; any other value is the user's.
        if (own != variables.end() && own->second != present)
            variables.erase(own);
        return;
    }
    ::setenv(name, value, 0);
    // An entry can exist here although the variable was absent: it was set here and unset since.
    // Updating it keeps one entry per name.
    if (own != variables.end())
        own->second = value;
    else
        variables.emplace_back(name, value);
}

bool kept_from_children(std::string_view name)
{
    std::lock_guard lock(names_mutex());
    for (const auto& [own, value] : set_here()) {
        if (own == name)
            return true;
    }
    return false;
}

std::vector<std::string> names_kept_from_children()
{
    std::lock_guard lock(names_mutex());
    std::vector<std::string> names;
    for (const auto& [own, value] : set_here())
        names.push_back(own);
    return names;
}

std::vector<std::string> environment_for_children()
{
    std::vector<std::string> env;
    // The mutex must not be held around this loop: kept_from_children locks it for each entry, and
    // std::mutex is not recursive.
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view item = *entry;
        if (!kept_from_children(item.substr(0, item.find('='))))
            env.emplace_back(item);
    }
    return env;
}

}  // namespace kavra
