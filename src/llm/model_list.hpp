#pragma once

#include <optional>
#include <vector>

#include "host/call.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "llm/provider.hpp"

namespace kavra::llm {

// The most models one list answer holds.
inline constexpr std::size_t max_listed_models = 2000;
// The largest model-list body that is read.
inline constexpr std::size_t model_list_cap_bytes = 32u << 20;

// One entry of a provider's model catalogue as a model, or none: a string is an id; an object
// gives its id ("id", "model" or "name"), its display name ("display_name" or "name", none when
// equal to the id) and whether it takes images and reasons. Entries without an id and models
// that are not chat models (embeddings, speech, images, moderation …) give none.
std::optional<ProviderModel> model_capabilities(const Json& entry);

// The models of a catalogue list, in order, without repeated ids, at most max_listed_models.
std::vector<ProviderModel> read_model_list(const Json& list);

// provider_models {id?, format?, baseUrl?, apiKey?, reply}: asks the provider for its model
// list and answers [{id, name, vision, reasoning}] on `reply`, or a Russian failure text. A
// stored key goes only to the stored base address.
Result<host::ReplyTask> provider_models(host::Call& call);

}  // namespace kavra::llm
