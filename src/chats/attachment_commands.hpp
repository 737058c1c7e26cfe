#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kavra::host {
class App;
class Dispatcher;
}  // namespace kavra::host

namespace kavra::chats {

// What a remote project's target answered to a shell line.
struct RemoteLineOutput {
    std::string stdout_bytes;  // exactly as received
    std::string stderr_text;   // UTF-8
    std::int32_t status = 0;
};

// A file of a remote project, as attaching by path reaches it.
struct RemoteFile {
    std::string path;  // on its target
    // Runs a shell line on the file's target; stdout past `cap_bytes` fails with an error that
    // process::is_output_over_cap tells apart. Empty when no remote runner is at hand.
    std::function<boost::asio::awaitable<Result<RemoteLineOutput>>(std::string line, std::size_t cap_bytes)> run;
};

// The remote file a path names; nullopt for a local path. The app wires it to the remote
// project addresses and runner, which live above this folder.
using RemoteFileLookup = std::function<std::optional<RemoteFile>(host::App& app, std::string_view path)>;

// Registers local_attachment_save (raw body with the headers x-name and x-mime),
// local_attachment_from_path (a local path or a remote project address) and
// local_attachment_from_site (a file of the user's account, through SiteApiSource). Each
// answers the stored attachment's record or a Russian text; file and process work runs on the
// blocking pool.
void register_attachment_commands(host::Dispatcher& dispatcher, RemoteFileLookup remote);

}  // namespace kavra::chats
