#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/timing.hpp"
#include "platform/deep_link.hpp"

namespace kavra::platform {

// Links of the program's schemes on an XDG desktop. The system sends a link to the program
// that the default handler of `x-scheme-handler/<scheme>` names: a desktop entry of ours whose
// Exec starts this executable with the link as its one argument. A second start arrives
// through the single instance and is read here by the same rule as the program's own
// arguments.
class XdgDeepLinks final : public DeepLinks {
public:
    // `entry`: the desktop entry file to keep; `executable`: the program its Exec starts (empty
    // when unknown, which makes registering fail); `timing` bounds each run of xdg-mime.
    XdgDeepLinks(std::vector<std::string> args, std::vector<std::string> schemes, std::filesystem::path entry,
                 std::filesystem::path executable, Timing timing);

    void subscribe(std::function<void(const std::vector<std::string>& urls)> on_urls) override;
    // Writes the entry (only when its text changes; atomically), listing every scheme
    // registered so far, then makes it the default handler of the scheme with
    // `xdg-mime default`. Any failure is an error; the entry may then be written already.
    Result<void> register_scheme(const std::string& scheme) override;
    std::vector<std::string> current() const override;
    void second_start(const std::vector<std::string>& args) override;

private:
    std::vector<std::string> schemes_;
    std::filesystem::path entry_;
    std::filesystem::path executable_;
    Timing timing_;
    std::vector<std::string> current_;
    std::vector<std::string> registered_;
    std::vector<std::function<void(const std::vector<std::string>&)>> subscribers_;
};

// The link among `args` (the program's path first): exactly one argument after the path, a URL
// of one of `schemes`, given back as written; empty otherwise.
std::vector<std::string> links_of_arguments(const std::vector<std::string>& args,
                                            const std::vector<std::string>& schemes);

// `<data>/applications/<app_id>.desktop`, where `<data>` is $XDG_DATA_HOME, or
// `~/.local/share` when the variable is unset, empty or not absolute; empty when neither gives
// a folder.
std::filesystem::path scheme_entry_path(std::string_view app_id);

// The entry's whole text: `exec_field` is the program as `exec_program_field` writes it.
std::string scheme_entry_text(const std::string& exec_field, const std::vector<std::string>& schemes);

}  // namespace kavra::platform
