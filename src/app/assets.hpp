#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The web front end embedded in the program: its files as Brotli streams in read-only data, an
// index made when the program is built, and the hash sources of its three scripts. This header
// uses nothing but the standard library, so the build-time generator shares it.
namespace kavra::app {

// One embedded file.
struct EmbeddedAsset {
    std::string_view key;     // the URL path, always starting with "/": "/index.html"
    std::string_view brotli;  // the file as one Brotli stream
};

// 32-bit FNV-1a over the key, started from `seed`. The index and every lookup use it.
constexpr std::uint32_t asset_key_hash(std::uint32_t seed, std::string_view key)
{
    std::uint32_t h = 2166136261u ^ seed;
    for (char c : key) {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    return h;
}

// The embedded files and their index: `slots` has a power-of-two length, and slot
// `asset_key_hash(seed, key) & (slots.size() - 1)` holds the position of the only entry that
// can have that key, or -1. Nothing in it is ever copied or changed.
struct AssetTable {
    std::span<const EmbeddedAsset> entries;
    std::span<const std::int32_t> slots;
    std::uint32_t seed = 0;
    // The "'sha256-…'" sources of the unpacked scripts: main window, quick window, shared chunk.
    std::array<std::string_view, 3> script_hashes;

    // The entry whose key equals `key` byte for byte; null otherwise. One hash, one comparison.
    const EmbeddedAsset* find(std::string_view key) const
    {
        if (slots.empty())
            return nullptr;
        std::int32_t at = slots[asset_key_hash(seed, key) & (slots.size() - 1)];
        if (at < 0 || static_cast<std::size_t>(at) >= entries.size() || entries[at].key != key)
            return nullptr;
        return &entries[at];
    }
};

// A collision-free index for `keys` (see AssetTable): the seed and the slots, at least four
// slots per key. None when two keys are equal.
struct AssetIndex {
    std::uint32_t seed = 0;
    std::vector<std::int32_t> slots;
};
inline std::optional<AssetIndex> build_asset_index(std::span<const std::string_view> keys)
{
    // Equal keys clash under every seed: find them before searching.
    std::vector<std::string_view> sorted(keys.begin(), keys.end());
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        return std::nullopt;
    std::size_t size = 8;
    while (size < keys.size() * 4)
        size *= 2;
    for (;; size *= 2) {
        if (size > (std::size_t{1} << 22))
            return std::nullopt;
        for (std::uint32_t seed = 0; seed < 10'000; ++seed) {
            std::vector<std::int32_t> slots(size, -1);
            bool clash = false;
            for (std::size_t i = 0; i < keys.size() && !clash; ++i) {
                auto& slot = slots[asset_key_hash(seed, keys[i]) & (size - 1)];
                clash = slot >= 0;
                slot = static_cast<std::int32_t>(i);
            }
            if (!clash)
                return AssetIndex{seed, std::move(slots)};
        }
    }
}

// The front end built into this program: the web front end's build, or a small stand-in for
// tests. Defined by the source that the generator writes; a program links exactly one.
const AssetTable& embedded_assets();

// The three script hash sources of the embedded front end, in the order main, quick, shared.
const std::array<std::string_view, 3>& script_hashes();

// The unpacked bytes of the entry with this key; none when there is no such entry or its data
// does not unpack. Each call unpacks afresh.
std::optional<std::string> unpack_asset(const AssetTable& table, std::string_view key);

// One answer of the app scheme.
struct AssetResponse {
    int status = 200;
    std::string mime;  // the Content-Type value, also present in `headers`
    std::string body;  // unpacked
    std::vector<std::pair<std::string, std::string>> headers;
};

// Answers a request of a window for `request`: the whole request URI
// ("kavra-app://localhost/quick?x#y") or its path with query ("/quick?x"). A path that names
// no file, and a URI of another origin, give the main page, so the answer is always 200. Every
// answer carries "Access-Control-Allow-Origin: kavra-app://localhost" and "Content-Type"; pages
// also carry "Content-Security-Policy" built from `site_origin` and the table's script hashes.
// Safe from any thread.
AssetResponse serve_app_asset(std::string_view request, const std::string& site_origin);
AssetResponse serve_app_asset(const AssetTable& table, std::string_view request, const std::string& site_origin);

}  // namespace kavra::app
