/*
 * Turns hook files into HookEntry lists. parse_hooks does the reading for both sources:
 * read_hooks_file gives it one folder's hooks.json, and load_project_hooks the two places a
 * project may keep hooks. For a project the same texts, plus the files its commands start, are
 * hashed into the fingerprint that trust is tied to, so a change in what goes into that hash makes
 * users confirm their projects again.
 */
#include "ext/hooks/hooks_config.hpp"

#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/started_files.hpp"
#include "core/store.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <system_error>

namespace kavra::ext {

namespace {

// An exact, case-sensitive comparison: "pretooluse" is not an event.
bool is_hook_event(std::string_view name)
{
    return std::find(std::begin(hook_events), std::end(hook_events), name) != std::end(hook_events);
}

// Gives seconds from 1 to 600, and 60 when the value is absent or not a whole non-negative number.
// So 45 stays 45, 0 becomes 1, 9000 becomes 600, while -5, 2.5 and "30" give 60.
std::uint16_t hook_timeout_of(const Json& group_hook)
{
    auto it = group_hook.find("timeout");
    if (it == group_hook.end())
        return 60;
    std::uint64_t seconds = 0;
    if (it->is_number_unsigned())
        seconds = it->get<std::uint64_t>();
    else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        seconds = static_cast<std::uint64_t>(it->get<std::int64_t>());
    else
        return 60;
    // Clamped while still 64 bits wide: narrowing first would turn 65536 into 0.
    return static_cast<std::uint16_t>(std::clamp<std::uint64_t>(seconds, 1, 600));
}

// Prefers the detail and falls back to the message, so the text after "не JSON: " is not blank
// when there is no detail.
std::string hook_json_error(const Error& error)
{
    return error.detail.empty() ? error.message : error.detail;
}

bool is_hook_file(const std::filesystem::path& path)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// The file's text when it can be read and is UTF-8.
std::optional<std::string> read_hook_text(const std::filesystem::path& path)
{
    auto bytes = read_text_file(path);
    if (!bytes || !text::is_valid_utf8(*bytes))
        return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

// Accepts the event map either under "hooks" or as the root itself. Entries of the wrong shape are
// skipped, but a matcher that does not compile fails the whole text, and the hooks read before it
// are dropped too.
Result<std::vector<HookEntry>> parse_hooks(std::string_view text)
{
    auto parsed = parse_json(text);
    if (!parsed)
        return Error{"не JSON: " + hook_json_error(parsed.error())};
    const Json& root = *parsed;
    const Json* map = &root;
    if (root.is_object()) {
        if (auto it = root.find("hooks"); it != root.end())
            map = &*it;
    }
    if (!map->is_object())
        return Error{"ожидался объект {\"hooks\": {событие: [...]}}"};

    std::vector<HookEntry> entries;
    for (const auto& [event, groups] : map->items()) {
        if (!is_hook_event(event) || !groups.is_array())
            continue;
        for (const Json& group : groups) {
            if (!group.is_object())
                continue;
            std::optional<std::string> matcher;
            std::shared_ptr<const HookPattern> pattern;
            if (auto m = group.find("matcher"); m != group.end() && m->is_string()) {
                const std::string_view trimmed = text::trim(m->get_ref<const std::string&>());
                // A blank matcher and "*" mean every call. "*" needs this special case because it
                // is not a valid regular expression on its own.
                if (!trimmed.empty() && trimmed != "*") {
                    auto compiled = HookPattern::compile(trimmed);
                    if (!compiled)
                        return Error{"неверный matcher «" + std::string(trimmed) + "»: " + compiled.error().message};
                    matcher = std::string(trimmed);
                    pattern = std::move(*compiled);
                }
            }
            auto hooks = group.find("hooks");
            if (hooks == group.end() || !hooks->is_array())
                continue;
            for (const Json& hook : *hooks) {
                if (!hook.is_object())
                    continue;
                auto command = hook.find("command");
                if (command == hook.end() || !command->is_string()
                    || text::is_blank(command->get_ref<const std::string&>()))
                    continue;
                // The entries of one group share the compiled pattern through the shared_ptr. The
                // environment starts out empty.
                entries.push_back(HookEntry{event, matcher, pattern, command->get<std::string>(), {}, hook_timeout_of(hook)});
            }
        }
    }
    return entries;
}

// A file that is missing, unreadable or not UTF-8 gives an empty result without an error; only
// text that was read and could not be parsed sets one, prefixed with the path.
HookFileRead read_hooks_file(const std::filesystem::path& folder)
{
    const std::filesystem::path path = folder / "hooks.json";
    auto text = read_hook_text(path);
    if (!text)
        return {};
    auto parsed = parse_hooks(*text);
    if (!parsed)
        return HookFileRead{{}, path.string() + ": " + parsed.error().message};
    return HookFileRead{std::move(*parsed), std::nullopt};
}

// Collects hooks from both files, `.kavra` first. A fault in one file is noted in the error and
// does not stop the other from loading.
ProjectHooks load_project_hooks(const std::filesystem::path& project)
{
    ProjectHooks out;
    std::string fingerprint_input;
    // The order matters: index 0 is read as a pure hook file, index 1 as general settings, and it
    // also fixes the order of the hooks and of the text that is hashed.
    const std::filesystem::path candidates[] = {project / ".kavra" / "hooks.json", project / ".claude" / "settings.json"};
    for (std::size_t i = 0; i < 2; ++i) {
        const std::filesystem::path& path = candidates[i];
        if (!is_hook_file(path))
            continue;
        auto text = read_hook_text(path);
        if (!text)
            continue;
        std::string hook_text;
        // The hook file enters the fingerprint as raw text, so even a change of spacing counts.
        // The settings are parsed and written out again, so there spacing does not.
        if (i == 0) {
            hook_text = std::move(*text);
        } else {
            auto settings = parse_json(*text);
            if (!settings) {
                out.error = path.string() + ": не JSON: " + hook_json_error(settings.error());
                continue;
            }
            if (!settings->is_object() || !settings->contains("hooks"))
                continue;
            // Only the hooks count: other settings may change freely without withdrawing trust.
            hook_text = dump_compact(Json{{"hooks", (*settings)["hooks"]}});
        }
        // Counted before parsing, so a broken file still changes the fingerprint.
        fingerprint_input += path.string();
        fingerprint_input += '\n';
        fingerprint_input += hook_text;
        fingerprint_input += '\n';
        auto parsed = parse_hooks(hook_text);
        if (!parsed) {
            out.error = path.string() + ": " + parsed.error().message;
            continue;
        }
        // Only files that contributed a hook are listed, though one without hooks has already gone
        // into the fingerprint text.
        if (!parsed->empty()) {
            out.files.push_back(path.string());
            for (HookEntry& entry : *parsed)
                out.hooks.push_back(std::move(entry));
        }
    }
    // With nothing to run there is nothing to trust, so no fingerprint is computed. An error noted
    // above is still returned.
    if (out.hooks.empty())
        return out;
    // A hook that runs a script of the project runs whatever that file holds at the time, so
    // the trust covers the file's bytes too: a changed script asks for trust again. Hooks that
    // start no project file keep the fingerprint of their texts alone.
    std::vector<std::filesystem::path> started;
    for (const HookEntry& entry : out.hooks)
        add_started_files(started, files_started_by_command_line(entry.command, project));
    // Added only when there is a digest, since even the "started" line alone would change the hash
    // for projects whose hooks start no file.
    if (std::string digest = started_files_digest(started, project); !digest.empty()) {
        fingerprint_input += "started\n";
        fingerprint_input += digest;
        fingerprint_input += '\n';
    }
    out.fingerprint = sha256_hex(fingerprint_input);
    return out;
}

// Starter text for a new hooks.json. parse_hooks reads one entry from it: PreToolUse, matcher
// "Bash", command "exit 0", 30 seconds. The empty "Stop" array adds none and just shows where such
// hooks go.
std::string sample_hooks_text()
{
    const Json sample = Json{
        {"hooks",
         {{"PreToolUse",
           Json::array({Json{{"hooks", Json::array({Json{{"command", "exit 0"}, {"timeout", 30}, {"type", "command"}}})},
                             {"matcher", "Bash"}}})},
          {"Stop", Json::array()}}}};
    return dump_pretty(sample);
}

}  // namespace kavra::ext
