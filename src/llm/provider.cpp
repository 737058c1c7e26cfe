/*
 * Converts provider records between JSON and structs and prepares the form shown to the front end.
 * Reading goes from the whole text to each provider and then to each of its models, and the first
 * fault ends it with an error passed up unchanged. It checks types and required keys only; whether
 * the format text is a known one is decided separately by the parser at the end. The file form and
 * the front end's view are written by one shared helper, so their common members stay alike.
 */
#include "llm/provider.hpp"

#include <utility>

#include "core/text.hpp"
#include "llm/record_reader.hpp"

namespace kavra::llm {

namespace {

// These names end up in the reader's error texts, next to the key at fault.
constexpr std::string_view provider_record = "Provider";
constexpr std::string_view model_record = "ProviderModel";

// Each reader leaves `out` alone when the key is absent, so the record's default applies.
Result<bool> read_text(const Json& object, std::string_view key, std::string_view record, std::string& out)
{
    // The answer tells whether the key was there. `required_text` turns false into an error, while
    // a caller that allows a missing key ignores it.
    auto it = object.find(key);
    if (it == object.end())
        return false;
    if (!it->is_string())
        return wrong_type(*it, "a string", key, record);
    out = it->get<std::string>();
    return true;
}

// Null is treated like a missing key and leaves `out` alone, which matches the writer, where an
// absent text becomes null.
Result<void> read_optional_text(const Json& object, std::string_view key, std::string_view record,
                                std::optional<std::string>& out)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return {};
    if (!it->is_string())
        return wrong_type(*it, "a string", key, record);
    out = it->get<std::string>();
    return {};
}

// Unlike an optional text, a flag may not be null. A missing one keeps the struct's default, which
// is true for `enabled` and false for `vision` and `reasoning`.
Result<void> read_flag(const Json& object, std::string_view key, std::string_view record, bool& out)
{
    auto it = object.find(key);
    if (it == object.end())
        return {};
    if (!it->is_boolean())
        return wrong_type(*it, "a boolean", key, record);
    out = it->get<bool>();
    return {};
}

// Only presence and type are required, so an empty string passes; limits on the content are
// applied when a provider is saved.
Result<void> required_text(const Json& object, std::string_view key, std::string_view record, std::string& out)
{
    auto found = read_text(object, key, record, out);
    if (!found)
        return std::move(found).error();
    if (!*found)
        return missing_field(key, record);
    return {};
}

// Unknown members are not looked at, so they are lost when the record is written again.
Result<ProviderModel> model_from_json(const Json& value)
{
    if (!value.is_object())
        return not_a_record(value, model_record);
    ProviderModel model;
    if (auto r = required_text(value, "id", model_record, model.id); !r)
        return std::move(r).error();
    if (auto r = read_optional_text(value, "name", model_record, model.name); !r)
        return std::move(r).error();
    if (auto r = read_flag(value, "vision", model_record, model.vision); !r)
        return std::move(r).error();
    if (auto r = read_flag(value, "reasoning", model_record, model.reasoning); !r)
        return std::move(r).error();
    return model;
}

OrderedJson optional_text_json(const std::optional<std::string>& text)
{
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// The order of these assignments is the order of members in the output. A member added here
// appears both in the providers file and in the front end's view, so nothing secret belongs in it.
void append_provider_members(OrderedJson& out, const Provider& provider)
{
    out["id"] = provider.id;
    out["template"] = optional_text_json(provider.template_);
    out["name"] = provider.name;
    out["format"] = provider.format;
    out["baseUrl"] = provider.base_url;
    out["enabled"] = provider.enabled;
    OrderedJson models = OrderedJson::array();
    for (const auto& model : provider.models) {
        OrderedJson item = OrderedJson::object();
        item["id"] = model.id;
        item["name"] = optional_text_json(model.name);
        item["vision"] = model.vision;
        item["reasoning"] = model.reasoning;
        models.push_back(std::move(item));
    }
    out["models"] = std::move(models);
    out["keyUrl"] = optional_text_json(provider.key_url);
}

}  // namespace

// Fields are read in a fixed order and the first fault is returned, so a record with both a bad
// `name` and a bad `format` reports the name.
Result<Provider> provider_from_json(const Json& value)
{
    if (!value.is_object())
        return not_a_record(value, provider_record);
    Provider provider;
    // Only a wrong type fails here. A missing id leaves the text empty, and
    // `prepare_provider_save` gives such a record a fresh id.
    if (auto r = read_text(value, "id", provider_record, provider.id); !r)
        return std::move(r).error();
    if (auto r = read_optional_text(value, "template", provider_record, provider.template_); !r)
        return std::move(r).error();
    if (auto r = required_text(value, "name", provider_record, provider.name); !r)
        return std::move(r).error();
    if (auto r = required_text(value, "format", provider_record, provider.format); !r)
        return std::move(r).error();
    if (auto r = required_text(value, "baseUrl", provider_record, provider.base_url); !r)
        return std::move(r).error();
    if (auto r = read_flag(value, "enabled", provider_record, provider.enabled); !r)
        return std::move(r).error();
    // A missing list means no models, but null is refused as a wrong type. One bad model fails the
    // whole provider.
    if (auto models = value.find("models"); models != value.end()) {
        if (!models->is_array())
            return wrong_type(*models, "a sequence", "models", provider_record);
        provider.models.reserve(models->size());
        for (const auto& item : *models) {
            auto model = model_from_json(item);
            if (!model)
                return std::move(model).error();
            provider.models.push_back(std::move(*model));
        }
    }
    if (auto r = read_optional_text(value, "keyUrl", provider_record, provider.key_url); !r)
        return std::move(r).error();
    return provider;
}

Result<std::vector<Provider>> providers_from_text(std::string_view text)
{
    auto json = parse_json(text, JsonReadOptions{.duplicates = DuplicateKeys::refuse});
    if (!json)
        return std::move(json).error();
    // Valid JSON of another shape counts as a corrupt file too: "[]" gives an empty list, while
    // "{}" is refused.
    if (!json->is_array())
        return Error(ErrorCode::corrupt_file, "invalid type: " + unexpected_text(*json) + ", expected a sequence");
    std::vector<Provider> providers;
    providers.reserve(json->size());
    for (const auto& item : *json) {
        auto provider = provider_from_json(item);
        if (!provider)
            return std::move(provider).error();
        providers.push_back(std::move(*provider));
    }
    return providers;
}

OrderedJson provider_to_json(const Provider& provider)
{
    OrderedJson out = OrderedJson::object();
    append_provider_members(out, provider);
    return out;
}

OrderedJson providers_to_json(const std::vector<Provider>& providers)
{
    OrderedJson out = OrderedJson::array();
    for (const auto& provider : providers)
        out.push_back(provider_to_json(provider));
    return out;
}

OrderedJson provider_view_to_json(const ProviderView& view)
{
    OrderedJson out = OrderedJson::object();
    append_provider_members(out, view.provider);
    out["hasKey"] = view.has_key;
    out["keyHint"] = optional_text_json(view.key_hint);
    return out;
}

std::optional<std::string> key_hint(std::string_view key)
{
    // The count is in characters, but the cut below needs a byte offset, so a character of several
    // bytes is not split.
    const std::size_t count = text::char_count(key);
    if (count == 0)
        return std::nullopt;
    std::string hint = "…";
    // The bound keeps at least half of the key hidden. "sk-12345" has 8 characters and gives
    // "…2345"; with one character less only "…" is shown.
    if (count >= 8)
        hint += key.substr(text::byte_offset_of_char(key, count - 4));
    return hint;
}

// The key itself stays in `keys`; the view gets a copy of the provider, the flag and the hint.
// Testing for an empty key before setting the flag keeps flag and hint in step, since `key_hint`
// gives none for empty text.
ProviderView provider_key_hint(const Provider& provider, const std::map<std::string, std::string>& keys)
{
    ProviderView view{.provider = provider};
    auto it = keys.find(provider.id);
    if (it != keys.end() && !it->second.empty()) {
        view.has_key = true;
        view.key_hint = key_hint(it->second);
    }
    return view;
}

// A record read from the file may hold any text as its format, so callers must be ready for a
// failure here. " OpenAI " is accepted because blanks and case are removed before the comparison.
Result<ApiFormat> parse_api_format(std::string_view text)
{
    const std::string name = text::to_lower(text::trim(text));
    if (name == "openai")
        return ApiFormat::openai;
    if (name == "anthropic")
        return ApiFormat::anthropic;
    return Error(ErrorCode::invalid_argument, "формат API — openai или anthropic");
}

}  // namespace kavra::llm
