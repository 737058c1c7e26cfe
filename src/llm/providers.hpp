#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "llm/provider.hpp"
#include "llm/provider_checks.hpp"

namespace kavra {
class Credentials;
}

namespace kavra::llm {

// A provider found for a model call, with its key (none when no key or an empty one is
// stored).
struct ProviderWithKey {
    Provider provider;
    std::optional<std::string> api_key;
};

// Writes the whole list to `providers.json` (pretty, atomically). On failure:
// "не удалось сохранить providers.json: {системный текст}".
Result<void> save_providers(const std::filesystem::path& path, const std::vector<Provider>& providers);

// The owner of `providers.json`. Nothing is cached: every operation reads the file again, so
// a change is seen by the next operation. One plain mutex serialises every operation on the
// file together with the key updates that go with it; the credentials store's lock is only
// ever taken inside it. Every operation blocks on file work: asynchronous callers run it on
// the blocking pool, and nothing holds the lock across a wait for other tasks.
class Providers {
public:
    Providers(std::filesystem::path path, std::shared_ptr<Credentials> credentials);

    const std::filesystem::path& path() const { return path_; }

    // Takes the store's lock for a sequence of operations.
    std::unique_lock<std::mutex> lock();

    // Reads the list; the caller holds `lock()`. A missing file is the empty list. A file that
    // does not parse as a whole (one bad entry is enough) is set aside as
    // `providers.json.broken-<seconds>` and gives the empty list. Any other read failure:
    // "не удалось прочитать providers.json: {системный текст}", and the file stays.
    Result<std::vector<Provider>> load(const std::unique_lock<std::mutex>& held) const;

    // The first provider whose id equals `id` byte for byte, with its key; disabled ones are
    // found too. An unknown id: "провайдер не найден — возможно, его удалили". Read failures
    // of either file come back unchanged.
    Result<ProviderWithKey> find_with_key(std::string_view id);

    // Every provider as the front end sees it, in file order. The keys are read before the
    // file; a failure of either comes back unchanged.
    Result<std::vector<ProviderView>> list();

    // Stores a record that passed `prepare_provider_save`: it replaces the first record of its
    // id in place or is appended; then the keys are updated (the record's key set, removed or
    // left; keys of ids no record has, and empty keys, removed) and the credentials file is
    // written only when the keys changed. A read or write failure of `providers.json` leaves
    // both files as they were; a credentials failure after the write gives "провайдер
    // сохранён, а ключ — нет: {}".
    Result<ProviderView> save(const ProviderSave& save);

    // Removes every record whose id equals `id` byte for byte (`providers.json` is written only
    // when one was there), then removes that id's key, keys of ids no record has and empty
    // keys; the credentials file is written only when the keys changed. Errors of either file
    // come back unchanged.
    Result<void> remove(std::string_view id);

private:
    std::filesystem::path path_;
    std::shared_ptr<Credentials> credentials_;
    std::mutex mutex_;
};

}  // namespace kavra::llm
