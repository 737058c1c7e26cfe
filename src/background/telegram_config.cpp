/*
 * Converts the bot's settings to and from their JSON record, and loads and saves that record as a
 * file. Loading parses the text and hands it to from_json, which fills a default BotConfig key by
 * key through TelegramConfigReader; saving goes through to_json. An absent optional is written as
 * null and null is read back as absent, so the two directions agree. The key names are spelled out
 * in both, so a new setting has to be added to both.
 */
#include "background/telegram_config.hpp"

#include <limits>
#include <utility>

#include "core/store.hpp"

namespace kavra::background {

namespace {

template<typename T>
Json config_value_or_null(const std::optional<T>& value)
{
    return value ? Json(*value) : Json(nullptr);
}

// One key of the file: absent keeps the default; present must be of the right kind.
struct TelegramConfigReader {
    // Held by reference, and find returns pointers into it, so the Json must outlive the reader.
    const Json& object;
    // Once false it stays false: the remaining keys are still read, but from_json then refuses the
    // whole config.
    bool valid = true;

    const Json* find(const char* key) const
    {
        auto found = object.find(key);
        return found == object.end() ? nullptr : &*found;
    }

    void boolean(const char* key, bool& out)
    {
        if (const Json* value = find(key)) {
            if (value->is_boolean())
                out = value->get<bool>();
            else
                valid = false;
        }
    }

    // Null counts as the wrong kind here, while optional_text accepts it and leaves its target as
    // it was.
    void text(const char* key, std::string& out)
    {
        if (const Json* value = find(key)) {
            if (value->is_string())
                out = value->get<std::string>();
            else
                valid = false;
        }
    }

    void optional_text(const char* key, std::optional<std::string>& out)
    {
        if (const Json* value = find(key)) {
            if (value->is_string())
                out = value->get<std::string>();
            else if (!value->is_null())
                valid = false;
        }
    }

    void optional_integer(const char* key, std::optional<std::int64_t>& out)
    {
        const Json* value = find(key);
        if (!value || value->is_null())
            return;
        // Tested before is_number_integer, which is true for unsigned numbers too. The range check
        // stops a value such as 9223372036854775808, one above the int64 maximum, from turning
        // negative in the cast.
        if (value->is_number_unsigned()) {
            auto number = value->get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                valid = false;
            else
                out = static_cast<std::int64_t>(number);
        } else if (value->is_number_integer()) {
            // Negative integers arrive here; a fraction or a float such as 5.0 falls through to
            // the refusal below.
            out = value->get<std::int64_t>();
        } else {
            valid = false;
        }
    }
};

}  // namespace

OrderedJson BotConfig::to_json() const
{
    return OrderedJson{
        {"enabled", enabled},
        {"ownerId", config_value_or_null(owner_id)},
        {"ownerChat", config_value_or_null(owner_chat)},
        {"ownerName", config_value_or_null(owner_name)},
        {"bot", config_value_or_null(bot)},
        {"chat", config_value_or_null(chat)},
        {"model", model},
        {"cwd", config_value_or_null(cwd)},
        {"mode", mode},
        {"detail", detail},
    };
}

Result<BotConfig> BotConfig::from_json(const Json& value)
{
    if (!value.is_object())
        return Error(ErrorCode::corrupt_file, "invalid telegram.json", "not an object");
    BotConfig config;
    TelegramConfigReader reader{value};
    reader.boolean("enabled", config.enabled);
    reader.optional_integer("ownerId", config.owner_id);
    reader.optional_integer("ownerChat", config.owner_chat);
    reader.optional_text("ownerName", config.owner_name);
    reader.optional_text("bot", config.bot);
    reader.optional_text("chat", config.chat);
    reader.text("model", config.model);
    reader.optional_text("cwd", config.cwd);
    reader.text("mode", config.mode);
    reader.text("detail", config.detail);
    if (!reader.valid)
        return Error(ErrorCode::corrupt_file, "invalid telegram.json", "a key of the wrong kind");
    return config;
}

// One bad key costs the whole record: with "enabled": "yes" in the file, a valid ownerId beside it
// is dropped too and the defaults are returned.
BotConfig BotConfig::read(const std::filesystem::path& path)
{
    auto text = read_text_file(path);
    if (!text)
        return {};
    auto parsed = parse_json(*text);
    if (!parsed)
        return {};
    auto config = from_json(*parsed);
    if (!config)
        return {};
    return std::move(*config);
}

Result<void> BotConfig::save(const std::filesystem::path& path) const
{
    return write_pretty_json(path, to_json());
}

}  // namespace kavra::background
