#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

// Resolving a link that the user clicked in a chat answer to a file of the project, and
// deciding whether the files panel shows it, the system opens it, or the file manager only
// reveals it. A link never starts a program.
namespace kavra::workspace::files {

// The line number of an anchor such as "L10", "L10-20", "l7" or "10:5"; none for 0 and for
// anything that does not read.
std::optional<std::uint32_t> parse_line_anchor(std::string_view text);

struct LinkAction {
    std::string path;
    std::optional<std::uint32_t> line;
    std::string action;  // "opened", "revealed" or "pane"
};

// {path, line, action}, in that order.
OrderedJson link_action_json(const LinkAction& action);

// The file URI of an absolute local path, every byte outside the URI's unreserved characters
// and path punctuation percent-encoded.
std::string file_uri(const std::filesystem::path& path);

// How a resolved action is carried out: open a file URI with the default program, or reveal a
// local path; each fails with the desktop's text.
struct LinkHandlers {
    std::function<Result<void>(const std::string& uri)> open_uri;
    std::function<Result<void>(const std::string& path)> reveal;
};

// The action for an existing local path; reads at most 8,192 bytes of it.
std::string choose_link_action(const std::filesystem::path& path);

// True when the file may be a program or script (a listed extension, the execute bit, a "#!"
// line or a compiled program) or is not a regular file: what must never reach the default
// program when nobody chose to look at it, as with a downloaded file.
bool may_be_program(const std::filesystem::path& path);

// Resolves `href` against the chat's project folder `cwd` (none or blank: no project) and
// carries the action out. Fails with a Russian text. Blocking only for a few small reads.
Result<LinkAction> open_link(std::string_view href, const std::optional<std::string>& cwd,
                             const LinkHandlers& handlers);

}  // namespace kavra::workspace::files
