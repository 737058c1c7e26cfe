#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kavra {

// The login of the user's account on the service's site.
struct KavraLogin {
    std::string token;  // the session token issued at sign-in
    Json user;          // the signed-in user as the site described it; null means none

    bool operator==(const KavraLogin&) const = default;
};

// The content of `.credentials.json`: every secret the program obtains from the user.
struct Secrets {
    std::optional<KavraLogin> kavra;
    std::map<std::string, std::string> providers;  // provider id -> API key, in id byte order
    std::optional<std::string> telegram;           // the Telegram bot token

    bool operator==(const Secrets&) const = default;
};

// The file form, written compact: `kavra` (token, then user), `providers` (always) and
// `telegram`, in that order; absent values are left out.
OrderedJson secrets_to_json(const Secrets& secrets);
// Reads the file form. Refuses (the file counts as damaged) text that is not JSON, nesting
// past the reader's limit, a member given twice, and members of the wrong kind; other
// members are ignored and missing ones are absent.
Result<Secrets> secrets_from_json_text(std::string_view text);

// The credentials store on `.credentials.json`. Nothing is kept in memory: every operation
// reads the file afresh. One mutex per store serialises each read-modify-write; callers that
// change the file themselves take it with `lock()` and hand the held lock to `load`/`save`
// until their write is done. The lock is taken after any other store's lock, never before.
// Every operation blocks on file work: asynchronous callers run it on the blocking pool.
class Credentials {
public:
    explicit Credentials(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }

    // Takes the store's lock for a load/modify/save sequence.
    std::unique_lock<std::mutex> lock();

    // Reads the record; the caller holds `lock()`. A missing file is the empty record. A
    // damaged file is set aside as `.credentials.json.broken-<seconds>` and gives the empty
    // record. Any other read failure: "не удалось прочитать .credentials.json: {}".
    Result<Secrets> load(const std::unique_lock<std::mutex>& held) const;
    // Replaces the file atomically with mode 0600; the caller holds `lock()`. On failure:
    // "не удалось сохранить .credentials.json: {}", and the file keeps its old content.
    Result<void> save(const Secrets& secrets, const std::unique_lock<std::mutex>& held) const;

    // The stored login, or none; a file that cannot be read also gives none.
    std::optional<KavraLogin> login();
    // Replaces the stored login (none removes it); writes only when the record changed.
    Result<void> set_login(std::optional<KavraLogin> login);
    // The provider keys, or the load failure.
    Result<std::map<std::string, std::string>> provider_keys();
    // Replaces the stored bot token (none removes it); writes only when the record changed.
    Result<void> set_telegram_token(std::optional<std::string> token);

private:
    void check_held(const std::unique_lock<std::mutex>& held) const;

    std::filesystem::path path_;
    mutable std::mutex mutex_;
};

}  // namespace kavra
