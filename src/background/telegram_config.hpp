#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kavra::background {

// The Telegram bridge's settings, as kept in `telegram.json`. The bot token is not here: it
// lives in the credentials store.
struct BotConfig {
    bool enabled = false;                      // the bot accepts tasks
    std::optional<std::int64_t> owner_id;      // Telegram user id of the linked owner
    std::optional<std::int64_t> owner_chat;    // the owner's private chat: every message goes there
    std::optional<std::string> owner_name;     // user name, or first name when there is none
    std::optional<std::string> bot;            // the bot's user name as the Bot API reported it
    std::optional<std::string> chat;           // the local chat the bot writes into now
    std::string model;                         // "provider:model" of bot runs; empty: the app's own
    std::optional<std::string> cwd;            // project folder of bot runs; none: the default one
    std::string mode;                          // permission mode word of bot runs; empty: the default
    std::string detail;                        // "steps" also sends the tool steps as they happen

    bool operator==(const BotConfig&) const = default;

    // The file form: all ten keys in their fixed order, absent values as null.
    OrderedJson to_json() const;
    // Reads the file form leniently: a missing key keeps its default and an unknown key is
    // ignored; a value of the wrong kind refuses the whole record.
    static Result<BotConfig> from_json(const Json& value);

    // Reads `telegram.json`. A missing, unreadable or invalid file gives the defaults, silently,
    // and is left in place for the next save to replace. Blocking.
    static BotConfig read(const std::filesystem::path& path);
    // Replaces the file whole (pretty, two-space indentation, one final line feed). On failure:
    // "не удалось сохранить telegram.json: {системный текст}". Blocking.
    Result<void> save(const std::filesystem::path& path) const;
};

}  // namespace kavra::background
