/*
 * Keeps the provider list in one JSON file and the API keys in the credentials store, and joins
 * the two for callers. Each operation takes the mutex first and then reads the list through
 * `load`, which wants that held lock as an argument. `save` and `remove` write the list before
 * they touch the keys, and take the credentials lock second; taking the two locks in the opposite
 * order elsewhere could deadlock. Keys are pruned against the list as just changed, so the two
 * stores agree once both writes succeed.
 */
#include "llm/providers.hpp"

#include <algorithm>
#include <cassert>
#include <map>
#include <set>
#include <utility>

#include "core/credentials.hpp"
#include "core/store.hpp"

namespace kavra::llm {

namespace {

constexpr const char* file_name = "providers.json";

// Removes keys that no record owns and empty keys, so a keys map written here never keeps a
// secret for a provider the user can no longer see.
void prune_keys(std::map<std::string, std::string>& keys, const std::vector<Provider>& providers)
{
    // The views point into the strings of `providers`, so the list must not change while the set
    // is in use.
    std::set<std::string_view> ids;
    for (const auto& provider : providers)
        ids.insert(provider.id);
    std::erase_if(keys, [&](const auto& entry) { return entry.second.empty() || !ids.contains(entry.first); });
}

}  // namespace

Result<void> save_providers(const std::filesystem::path& path, const std::vector<Provider>& providers)
{
    return write_pretty_json(path, providers_to_json(providers));
}

Providers::Providers(std::filesystem::path path, std::shared_ptr<Credentials> credentials)
    : path_(std::move(path))
    , credentials_(std::move(credentials))
{
}

std::unique_lock<std::mutex> Providers::lock()
{
    return std::unique_lock(mutex_);
}

Result<std::vector<Provider>> Providers::load(const std::unique_lock<std::mutex>& held) const
{
    // Holding some lock is not enough, it has to be the one on this object's mutex. With NDEBUG
    // the assert disappears, and the cast below keeps `held` from being reported as unused.
    assert(held.owns_lock() && held.mutex() == &mutex_);
    (void)held;
    auto bytes = read_text_file(path_);
    if (!bytes) {
        // Only a missing file may count as an empty list. If other read errors did too, the next
        // `save` would replace the whole file with a single record.
        if (bytes.error().code == ErrorCode::not_found)
            return std::vector<Provider>{};
        return Error(ErrorCode::io, std::string("не удалось прочитать ") + file_name + ": " + bytes.error().message);
    }
    auto providers = providers_from_text(*bytes);
    if (!providers) {
        // The file is set aside before the empty list goes out, because a following `save` writes
        // to `path_` again.
        quarantine_broken_file(path_);
        return std::vector<Provider>{};
    }
    return std::move(*providers);
}

Result<ProviderWithKey> Providers::find_with_key(std::string_view id)
{
    auto held = lock();
    auto providers = load(held);
    if (!providers)
        return std::move(providers).error();
    auto found = std::find_if(providers->begin(), providers->end(), [&](const Provider& p) { return p.id == id; });
    if (found == providers->end())
        return Error(ErrorCode::not_found, "провайдер не найден — возможно, его удалили");
    auto keys = credentials_->provider_keys();
    if (!keys)
        return std::move(keys).error();
    ProviderWithKey result{.provider = std::move(*found)};
    // The lookup uses `result.provider.id` because the record `found` points to has just been
    // moved from. An empty stored key counts as none, so a set `api_key` is never an empty string.
    if (auto key = keys->find(result.provider.id); key != keys->end() && !key->second.empty())
        result.api_key = key->second;
    return result;
}

Result<std::vector<ProviderView>> Providers::list()
{
    auto held = lock();
    // With the keys read first, a credentials failure returns before `load` can set a broken file
    // aside.
    auto keys = credentials_->provider_keys();
    if (!keys)
        return std::move(keys).error();
    auto providers = load(held);
    if (!providers)
        return std::move(providers).error();
    std::vector<ProviderView> views;
    views.reserve(providers->size());
    for (const auto& provider : *providers)
        views.push_back(provider_key_hint(provider, *keys));
    return views;
}

Result<ProviderView> Providers::save(const ProviderSave& save)
{
    auto held = lock();
    auto providers = load(held);
    if (!providers)
        return std::move(providers).error();
    auto same = std::find_if(providers->begin(), providers->end(),
                             [&](const Provider& p) { return p.id == save.provider.id; });
    if (same != providers->end())
        *same = save.provider;
    else
        providers->push_back(save.provider);
    if (auto written = save_providers(path_, *providers); !written)
        return std::move(written).error();

    // From here on the new list is already on disk, so credentials errors keep their code and
    // detail but say that half of the work was done.
    auto key_failure = [](const Error& error) {
        return Error(error.code, "провайдер сохранён, а ключ — нет: " + error.message, error.detail);
    };
    auto credentials_held = credentials_->lock();
    auto secrets = credentials_->load(credentials_held);
    if (!secrets)
        return key_failure(secrets.error());
    // The copy is compared with the map after the edits. `keys` refers into `secrets`, so the
    // edits land in the object that is saved.
    const auto before = secrets->providers;
    auto& keys = secrets->providers;
    switch (save.key_action) {
    case KeyAction::store:
        // An empty `save.key` stored here is dropped again by `prune_keys`, so it ends up the same
        // as `KeyAction::remove`.
        keys[save.provider.id] = save.key;
        break;
    case KeyAction::remove:
        keys.erase(save.provider.id);
        break;
    case KeyAction::leave:
        break;
    }
    prune_keys(keys, *providers);
    if (keys != before) {
        if (auto saved = credentials_->save(*secrets, credentials_held); !saved)
            return key_failure(saved.error());
    }
    return provider_key_hint(save.provider, keys);
}

Result<void> Providers::remove(std::string_view id)
{
    auto held = lock();
    auto providers = load(held);
    if (!providers)
        return std::move(providers).error();
    // When no record matches, the list is not rewritten but the key cleanup still runs. A second
    // call can therefore finish a removal whose credentials step failed the first time.
    if (std::erase_if(*providers, [&](const Provider& p) { return p.id == id; }) > 0) {
        if (auto written = save_providers(path_, *providers); !written)
            return std::move(written).error();
    }

    auto credentials_held = credentials_->lock();
    auto secrets = credentials_->load(credentials_held);
    if (!secrets)
        return std::move(secrets).error();
    const auto before = secrets->providers;
    auto& keys = secrets->providers;
    keys.erase(std::string(id));
    prune_keys(keys, *providers);
    if (keys != before) {
        if (auto saved = credentials_->save(*secrets, credentials_held); !saved)
            return std::move(saved).error();
    }
    return {};
}

}  // namespace kavra::llm
