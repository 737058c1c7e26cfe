#pragma once

#include <filesystem>
#include <utility>

#include "core/json.hpp"
#include "core/store.hpp"

namespace kavra::background {

// The Telegram bridge: its configuration file and the configuration read at start (the
// default, an empty object, when the file is missing, unreadable or invalid).
class Telegram {
public:
    Telegram(std::filesystem::path path, Json config) : path_(std::move(path)), config_(std::move(config)) {}

    // Reads `telegram.json`; never fails and reports nothing.
    static Json read_config(const std::filesystem::path& path)
    {
        auto text = read_text_file(path);
        if (!text)
            return Json::object();
        auto parsed = parse_json(*text);
        if (!parsed || !parsed->is_object())
            return Json::object();
        return std::move(*parsed);
    }

    const std::filesystem::path& path() const { return path_; }
    const Json& config() const { return config_; }

private:
    std::filesystem::path path_;
    Json config_;
};

}  // namespace kavra::background
