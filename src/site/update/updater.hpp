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

namespace kavra::host {
class App;
}

// Our own updater: fetches a release's package, checks its signature and that it is a program
// for this machine, and puts it in place of the running executable.
namespace kavra::site::update {

// The updater's public key: Base64 of a minisign `.pub` file, the one built into the program.
// Test programs take KAVRA_UPDATER_PUBKEY instead when it is set.
std::string updater_key();

// Whether this build updates itself: it was built with the release key (a test program: it was
// given a key in KAVRA_UPDATER_PUBKEY). A build with the placeholder key, against which no
// package verifies, neither checks for releases nor downloads them.
bool self_update_built_in();

// What the check fails with in a build that does not update itself.
inline constexpr std::string_view no_self_update_text = "эта сборка не обновляется сама";
// What «О приложении» shows in such a build, and the tray's check tells the user who picks it.
inline constexpr std::string_view no_self_update_notice = "Эта сборка не обновляется сама";

// Called for every chunk of the package as it arrives: the chunk's length and the answer's
// Content-Length, if it gave one.
using PackageProgress = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

// Downloads the release's package into a new staged file in the home folder
// (".update-<run>-<n>.package", 0600) through the site's client within
// `update_download_limit`, following redirects as other downloads do (at most ten, never from
// https to http). The package stays on the disk, never whole in memory: its batches are
// written on the blocking pool, at most 2 GiB. A failure removes the file. Fails with the
// site's network texts, the redirect texts, "пакет обновления не скачался: ошибка {status}",
// "пакет обновления не скачался: он больше 2 ГБ" or "не удалось сохранить пакет обновления: …".
boost::asio::awaitable<Result<std::filesystem::path>> fetch_package(host::App& app, const Release& release,
                                                                    PackageProgress progress = {});

// `fetch_package`, then `verify_package_file` on the blocking pool; a package that fails the
// check is removed.
boost::asio::awaitable<Result<std::filesystem::path>> download_package(host::App& app, const Release& release);

// The package's minisign signature against `updater_key()`, for the release's version, then
// whether it is a program for this machine. Blocks for as long as hashing takes.
Result<void> verify_package(const Release& release, std::string_view package);

// `verify_package` of a staged file, read through a read-only mapping. Blocking.
Result<void> verify_package_file(const Release& release, const std::filesystem::path& package);

// Verifies the staged file again and replaces `program` with it. Blocking.
Result<void> install_package(const std::filesystem::path& program, const Release& release,
                             const std::filesystem::path& package);

// Removes a staged package; one already gone is no failure. Blocking.
void remove_staged_package(const std::filesystem::path& package);

// Removes the packages that earlier runs staged in `home` and left (a download or an install
// cut short by the program's end); those of this run stay. Blocking.
void sweep_staged_packages(const std::filesystem::path& home);

}  // namespace kavra::site::update
