/*
 * Keeps the user's secrets in one JSON file and converts them between that text and a record. A
 * change runs as one sequence under the store's mutex: take the lock, load the record, edit a
 * copy, compare, and save if it differs. `load` hands the text to `secrets_from_json_text`, and
 * `save` writes what `secrets_to_json` builds. Both take the held lock as an argument, so an
 * operation can chain them without locking twice.
 */
#include "core/credentials.hpp"

#include <cassert>

#include "core/store.hpp"

namespace kavra {

namespace {

// Gives each refusal the same code and message; only the detail says which member was wrong.
// `load` drops that detail and sets the file aside.
Error refused(std::string why)
{
    return Error(ErrorCode::corrupt_file, "invalid credentials file", std::move(why));
}

}  // namespace

OrderedJson secrets_to_json(const Secrets& secrets)
{
    OrderedJson root = OrderedJson::object();
    if (secrets.kavra) {
        OrderedJson login = OrderedJson::object();
        login["token"] = secrets.kavra->token;
        // A null user is still written, as `"user":null`, and reads back as null.
        login["user"] = OrderedJson(secrets.kavra->user);
        root["kavra"] = std::move(login);
    }
    // The std::map already holds the ids in byte order.
    OrderedJson providers = OrderedJson::object();
    for (const auto& [id, key] : secrets.providers)
        providers[id] = key;
    root["providers"] = std::move(providers);
    if (secrets.telegram)
        root["telegram"] = *secrets.telegram;
    return root;
}

Result<Secrets> secrets_from_json_text(std::string_view text)
{
    auto parsed = parse_json(text, {.duplicates = DuplicateKeys::refuse});
    if (!parsed)
        return refused(parsed.error().detail);
    const Json& root = *parsed;
    if (!root.is_object())
        return refused("top-level value is not an object");

    Secrets secrets;
    if (auto it = root.find("kavra"); it != root.end() && !it->is_null()) {
        if (!it->is_object())
            return refused("kavra is not an object");
        auto token = it->find("token");
        if (token == it->end() || !token->is_string())
            return refused("kavra.token is not a string");
        // The user starts as null, so a missing `user` member and an explicit null give the same
        // login.
        KavraLogin login{token->get<std::string>(), nullptr};
        if (auto user = it->find("user"); user != it->end())
            login.user = *user;
        secrets.kavra = std::move(login);
    }
    // Unlike `kavra` and `telegram`, a null `providers` is refused, not taken as absent.
    if (auto it = root.find("providers"); it != root.end()) {
        if (!it->is_object())
            return refused("providers is not an object");
        for (const auto& [id, key] : it->items()) {
            if (!key.is_string())
                return refused("providers." + id + " is not a string");
            secrets.providers.emplace(id, key.get<std::string>());
        }
    }
    if (auto it = root.find("telegram"); it != root.end() && !it->is_null()) {
        if (!it->is_string())
            return refused("telegram is not a string");
        secrets.telegram = it->get<std::string>();
    }
    return secrets;
}

Credentials::Credentials(std::filesystem::path path)
    : path_(std::move(path))
{
}

// The mutex is not recursive: a thread that holds this lock must not call `login`, `set_login`,
// `provider_keys` or `set_telegram_token`, which take it themselves.
std::unique_lock<std::mutex> Credentials::lock() { return std::unique_lock<std::mutex>(mutex_); }

void Credentials::check_held(const std::unique_lock<std::mutex>& held) const
{
    // The second condition catches a lock taken from another store. With NDEBUG defined the assert
    // vanishes, and the cast keeps `held` used.
    assert(held.owns_lock() && held.mutex() == &mutex_);
    (void)held;
}

Result<Secrets> Credentials::load(const std::unique_lock<std::mutex>& held) const
{
    check_held(held);
    auto text = read_text_file(path_);
    if (!text) {
        // Only a missing file may pass for an empty record. If another read error did too, the
        // next save would replace secrets that are still on disk.
        if (text.error().code == ErrorCode::not_found)
            return Secrets{};
        return Error(ErrorCode::io,
                     "не удалось прочитать " + file_name_string(path_) + ": " + text.error().message,
                     text.error().detail);
    }
    auto secrets = secrets_from_json_text(*text);
    if (!secrets) {
        // The damaged secrets are no longer used; the next save starts a new file.
        quarantine_broken_file(path_);
        return Secrets{};
    }
    return secrets;
}

Result<void> Credentials::save(const Secrets& secrets, const std::unique_lock<std::mutex>& held) const
{
    check_held(held);
    return write_compact_json(path_, secrets_to_json(secrets), FileAccess::owner_only);
}

std::optional<KavraLogin> Credentials::login()
{
    auto held = lock();
    auto secrets = load(held);
    if (!secrets)
        return std::nullopt;
    return std::move(secrets->kavra);
}

Result<void> Credentials::set_login(std::optional<KavraLogin> login)
{
    auto held = lock();
    auto secrets = load(held);
    if (!secrets)
        return secrets.error();
    // The loaded record stays untouched for the comparison. Removing a login when the file is
    // missing compares empty with empty, so no file is created.
    Secrets changed = *secrets;
    changed.kavra = std::move(login);
    if (changed == *secrets)
        return {};
    return save(changed, held);
}

Result<std::map<std::string, std::string>> Credentials::provider_keys()
{
    auto held = lock();
    auto secrets = load(held);
    if (!secrets)
        return secrets.error();
    return std::move(secrets->providers);
}

Result<void> Credentials::set_telegram_token(std::optional<std::string> token)
{
    auto held = lock();
    auto secrets = load(held);
    if (!secrets)
        return secrets.error();
    Secrets changed = *secrets;
    changed.telegram = std::move(token);
    if (changed == *secrets)
        return {};
    return save(changed, held);
}

}  // namespace kavra
