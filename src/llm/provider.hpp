#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "llm/api_format.hpp"

namespace kavra::llm {

// One model of a provider, in the user's order.
struct ProviderModel {
    std::string id;                   // the model id sent to the provider
    std::optional<std::string> name;  // display name
    bool vision = false;              // accepts images
    bool reasoning = false;           // produces reasoning text

    bool operator==(const ProviderModel&) const = default;
};

// A model service the user connected, as `providers.json` keeps it. The API key is never
// part of it: keys live in the credentials store under the provider's id.
struct Provider {
    std::string id;
    std::optional<std::string> template_;  // the front end's preset label; only stored
    std::string name;
    std::string format;  // "openai" or "anthropic"; held as text, checked where it is used
    std::string base_url;
    bool enabled = true;
    std::vector<ProviderModel> models;
    std::optional<std::string> key_url;  // where the user gets a key

    bool operator==(const Provider&) const = default;
};

// A provider as the front end sees it: whether a key is stored and only a hint of it.
struct ProviderView {
    Provider provider;
    bool has_key = false;
    std::optional<std::string> key_hint;  // none exactly when has_key is false

    bool operator==(const ProviderView&) const = default;
};

// Reads one provider record. Keys are matched exactly and unknown keys are ignored; a value
// of the wrong type, or null where only `template`, `keyUrl` and a model's `name` allow it,
// fails with an English reader text naming "struct Provider" or "struct ProviderModel".
// A missing `name`, `format`, `baseUrl` or model `id` fails; other missing keys take their
// defaults (empty id, enabled, no models, no template or key address).
Result<Provider> provider_from_json(const Json& value);

// Reads the whole `providers.json` text: one JSON array of providers, duplicate keys and
// nesting beyond the reader's limit refused. Any fault fails the whole text.
Result<std::vector<Provider>> providers_from_text(std::string_view text);

// The file form, members in field order with absent optional texts written as null.
OrderedJson provider_to_json(const Provider& provider);
OrderedJson providers_to_json(const std::vector<Provider>& providers);
// The provider's members followed by `hasKey` and `keyHint`.
OrderedJson provider_view_to_json(const ProviderView& view);

// "…" and the last 4 characters of a key of 8 characters or more, "…" alone for 1 to 7.
// Characters are Unicode scalar values. An empty key has no hint.
std::optional<std::string> key_hint(std::string_view key);

// The view of `provider` with the key hint from `keys` (provider id -> key); a missing or
// empty key gives `has_key` false.
ProviderView provider_key_hint(const Provider& provider, const std::map<std::string, std::string>& keys);

// Trims Unicode white space and lower-cases, then accepts "openai" and "anthropic"; anything
// else fails with "формат API — openai или anthropic".
Result<ApiFormat> parse_api_format(std::string_view text);

}  // namespace kavra::llm
