#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "workspace/files/file_view.hpp"

namespace kavra::host {
class App;
class Dispatcher;
}  // namespace kavra::host

namespace kavra::workspace::files {

// A document's text from the program's documents service; none when there is no such service.
using DocumentText = std::function<boost::asio::awaitable<std::optional<ExtractedText>>(
    host::App& app, std::filesystem::path name, std::string bytes)>;

// The files panel's commands: fs_list, fs_find, fs_grep, fs_read, editors_list, open_in,
// fs_open, fs_reveal and open_link.
void register_files_commands(host::Dispatcher& dispatcher, DocumentText document_text);

}  // namespace kavra::workspace::files
