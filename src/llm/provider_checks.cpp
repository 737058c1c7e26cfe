/*
 * Checks and tidies what the user enters for a provider. The save path builds a fresh record from
 * the incoming one, field by field, and returns at the first refusal, so a caller gets either a
 * complete checked record or an error. Required fields are refused when wrong, while optional
 * texts are shortened and unusable models skipped. Nothing is written here: the result carries the
 * record and what to do with the key. The smaller checks can also be called on their own.
 */
#include "llm/provider_checks.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "core/store.hpp"
#include "core/text.hpp"

namespace kavra::llm {

namespace {

// Returns a view into the caller's text, which must outlive it. "/v1//" becomes "/v1", and "/"
// becomes empty.
std::string_view trim_trailing_slashes(std::string_view text)
{
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    return text;
}

}  // namespace

// The format is not used, so both kinds of provider follow the same rules. The result is a changed
// copy without fragment or trailing slashes; a query is left in place.
Result<Url> validate_api_url(ApiFormat, std::string_view text)
{
    auto url = Url::parse(text::trim(text));
    if (!url)
        return Error(ErrorCode::invalid_argument,
                     "адрес API не похож на ссылку — нужен вид https://api.example.com/v1");
    if (url->scheme() != "http" && url->scheme() != "https")
        return Error(ErrorCode::invalid_argument, "адрес API должен начинаться с https:// или http://");
    // The parser refuses an empty host for http(s) already; this stays for the record's sake.
    if (!url->host() || url->hostname().empty())
        return Error(ErrorCode::invalid_argument, "в адресе API нет имени сервера");
    // The address is part of the provider record and of the front end's view, so a password inside
    // it would be kept and shown outside the credentials store.
    if (url->has_credentials())
        return Error(ErrorCode::invalid_argument,
                     "в адресе API не должно быть логина и пароля — ключ вводится отдельно");
    url->clear_fragment();
    // Endpoint paths are added to this one later; without the trim "/v1/" could lead to a double
    // slash before "models".
    url->set_pathname(std::string(trim_trailing_slashes(url->pathname())));
    return std::move(*url);
}

// Callers trim first, because a blank at either end fails as surely as one in the middle.
Result<void> validate_api_key(std::string_view key)
{
    const bool visible = std::all_of(key.begin(), key.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        // The range runs from "!" to "~": visible ASCII without space, control characters and DEL.
        // A byte of a Cyrillic letter, such as 0xD0, lies above it and is refused.
        return b >= 0x21 && b <= 0x7E;
    });
    if (key.empty() || key.size() > max_api_key_bytes || !visible)
        return Error(ErrorCode::invalid_argument,
                     "ключ API — латинские буквы, цифры и знаки, без пробелов и переводов строк");
    return {};
}

// Sets no length limit of its own and returns the key as a header value, or an error when a header
// cannot carry it.
Result<http::HeaderValue> validate_api_key_chars(std::string_view key)
{
    if (!http::is_valid_header_value(key))
        return Error(ErrorCode::invalid_argument, "ключ API содержит недопустимые символы");
    return http::HeaderValue{std::string(key), true};
}

std::optional<std::string> trim_truncate_opt(const std::optional<std::string>& text, std::size_t max_chars)
{
    if (!text)
        return std::nullopt;
    // Trimming comes first so that leading blanks do not use up the limit. The cut itself is not
    // trimmed again: "ab cd" with a limit of 3 gives "ab ".
    std::string_view cut = text::take_chars(text::trim(*text), max_chars);
    if (cut.empty())
        return std::nullopt;
    return std::string(cut);
}

// Makes blank text and absent text the same for the caller, with no limit on length.
std::optional<std::string> trim_nonempty(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    std::string_view trimmed = text::trim(*text);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

Result<ProviderSave> prepare_provider_save(Provider provider, const std::optional<std::string>& api_key)
{
    ProviderSave save;
    Provider& out = save.provider;

    // An empty id means a new provider and gets a random one. A malformed id is refused instead of
    // replaced, since a new id would silently turn an edit into another provider.
    std::string_view id = text::trim(provider.id);
    if (id.empty())
        out.id = random_id();
    else if (is_valid_id(id))
        out.id = std::string(id);
    else
        return Error(ErrorCode::invalid_argument, "недопустимый id провайдера");

    std::string_view name = text::trim(provider.name);
    // Counted in characters, so a Cyrillic name is not cut short for taking two bytes a letter.
    // The error text states the limit as a number and must change together with the constant.
    const std::size_t name_chars = text::char_count(name);
    if (name_chars < 1 || name_chars > max_provider_name_chars)
        return Error(ErrorCode::invalid_argument, "название провайдера — от 1 до 80 символов");
    out.name = std::string(name);

    auto format = parse_api_format(provider.format);
    if (!format)
        return std::move(format).error();
    // Stores the canonical name, whatever case or blanks were typed.
    out.format = std::string(api_format_name(*format));

    // The check normalises, but the record keeps what the user typed, minus the blanks and the
    // trailing slashes, so the settings show the address as entered.
    if (auto url = validate_api_url(*format, provider.base_url); !url)
        return std::move(url).error();
    out.base_url = std::string(trim_trailing_slashes(text::trim(provider.base_url)));

    out.template_ = trim_truncate_opt(provider.template_, max_template_chars);
    out.key_url = trim_truncate_opt(provider.key_url, max_key_url_chars);
    out.enabled = provider.enabled;

    // The transparent comparison lets the set be searched with a string view, without building a
    // string for each lookup.
    std::set<std::string, std::less<>> kept;
    for (auto& model : provider.models) {
        if (out.models.size() >= max_models)
            break;
        std::string_view model_id = text::trim(model.id);
        // A model id that is too long is skipped, not shortened, because a cut id would name a
        // different model. For repeated ids the first one stays.
        if (model_id.empty() || text::char_count(model_id) > max_model_id_chars || kept.contains(model_id))
            continue;
        kept.emplace(model_id);
        out.models.push_back(ProviderModel{
            .id = std::string(model_id),
            .name = trim_truncate_opt(model.name, max_model_name_chars),
            .vision = model.vision,
            .reasoning = model.reasoning,
        });
    }

    // There are three cases: no key given leaves the action at its default, a blank key asks for
    // removal, and any other text must pass the check before it is stored. A refused key fails the
    // whole save.
    if (api_key) {
        std::string_view key = text::trim(*api_key);
        if (key.empty()) {
            save.key_action = KeyAction::remove;
        } else {
            if (auto valid = validate_api_key(key); !valid)
                return std::move(valid).error();
            save.key_action = KeyAction::store;
            save.key = std::string(key);
        }
    }
    return save;
}

}  // namespace kavra::llm
