#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/guard/guard_context.hpp"
#include "agent/guard/paths.hpp"
#include "agent/guard/shell_scan.hpp"

namespace kavra::guard::testing {

// The reason the guard gives for deleting files.
inline const std::string kDelete = "удаление файлов";

// A project and a home folder that do not exist, so no link is ever found below them.
inline constexpr std::string_view kProject = "/nonexistent-guard-test/proj";
inline constexpr std::string_view kHome = "/nonexistent-guard-test/home";

// Lexical resolution as the local resolver does it: "~" from the home folder, absolute
// texts kept, others joined to the base; "." and ".." folded.
inline std::string normalize(std::string_view path)
{
    std::vector<std::string> kept;
    for (const std::string& component : path_component_texts(path)) {
        if (component == "/" || component == ".")
            continue;
        if (component == "..") {
            if (!kept.empty())
                kept.pop_back();
            continue;
        }
        kept.push_back(component);
    }
    std::string out;
    for (const std::string& component : kept)
        out += "/" + component;
    return out.empty() ? "/" : out;
}

inline std::string test_resolve(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    if (text == "~")
        return std::string(kHome);
    if (text.starts_with("~/"))
        return normalize(std::string(kHome) + "/" + std::string(text.substr(2)));
    if (text.starts_with("/"))
        return normalize(text);
    return normalize(std::string(kProject) + "/" + std::string(text));
}

// Records every classifier call; answers "удаление файлов" for rm.
struct ClassifierCall {
    std::string name;
    std::vector<std::string> arguments;
    StdinFeed feed;
    int depth = 0;
};

struct GuardFixture {
    std::vector<ClassifierCall> calls;
    GuardContext context;

    GuardFixture()
    {
        context.resolve = test_resolve;
        context.is_inside = [](std::string_view path) { return path_starts_with(path, kProject); };
        context.home_dir = std::string(kHome);
        context.project_dir = std::string(kProject);
        context.classify = [this](std::string_view name, std::span<const std::string> arguments,
                                  const StdinFeed& feed, ShellScan& scan) -> std::optional<std::string> {
            calls.push_back({std::string(name), {arguments.begin(), arguments.end()}, feed, scan.depth()});
            if (name == "rm")
                return "удаление файлов";
            return std::nullopt;
        };
    }
};

}  // namespace kavra::guard::testing
