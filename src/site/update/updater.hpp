#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "site/update/release.hpp"

namespace kavra::app {
class App;
}

// Our own updater: fetches a release's package, checks its signature and that it is a program
// for this machine, and puts it in place of the running executable.
namespace kavra::site::update {

// The updater's public key: Base64 of a minisign `.pub` file, the one built into the program.
// Test programs take KAVRA_UPDATER_PUBKEY instead when it is set.
std::string updater_key();

// Called for every chunk of the package as it arrives: the chunk's length and the answer's
// Content-Length, if it gave one.
using PackageProgress = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

// Downloads the release's package through the site's client within `update_download_limit`;
// nothing is written. Fails with the site's network texts or "пакет обновления не скачался:
// ошибка {status}".
boost::asio::awaitable<Result<std::string>> fetch_package(app::App& app, const Release& release,
                                                          PackageProgress progress = {});

// `fetch_package`, then `verify_package` on the blocking pool.
boost::asio::awaitable<Result<std::string>> download_package(app::App& app, const Release& release);

// The package's minisign signature against `updater_key()`, for the release's version, then
// whether it is a program for this machine. Blocks for as long as hashing takes.
Result<void> verify_package(const Release& release, std::string_view package);

// Verifies the package again and replaces `program` with it. Blocking.
Result<void> install_package(const std::filesystem::path& program, const Release& release, std::string_view package);

}  // namespace kavra::site::update
