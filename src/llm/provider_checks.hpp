#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/headers.hpp"
#include "core/result.hpp"
#include "core/url.hpp"
#include "llm/api_format.hpp"
#include "llm/provider.hpp"

// The checks of a provider's address and key, shared by the provider commands, the model
// call and the model lists, and the rules a record passes before it is stored.
namespace kavra::llm {

// Checks a provider's base address and normalises it: trimmed, parsed as an absolute URL,
// http or https with a host and without user name or password; the fragment and every
// trailing "/" of the path are removed (the query stays). The format's endpoint path is
// appended to the result later. Errors, first failure wins: "адрес API не похож на ссылку —
// нужен вид https://api.example.com/v1", "адрес API должен начинаться с https:// или
// http://", "в адресе API нет имени сервера", "в адресе API не должно быть логина и пароля —
// ключ вводится отдельно".
Result<Url> validate_api_url(ApiFormat format, std::string_view text);

// An already trimmed key: 1 to 4096 bytes, each from 0x21 to 0x7E. Otherwise "ключ API —
// латинские буквы, цифры и знаки, без пробелов и переводов строк".
Result<void> validate_api_key(std::string_view key);

// The key as a sensitive header value, or "ключ API содержит недопустимые символы" when it
// holds a control byte other than a tab.
Result<http::HeaderValue> validate_api_key_chars(std::string_view key);

// Trimmed, then cut to its first `max_chars` characters; none when empty.
std::optional<std::string> trim_truncate_opt(const std::optional<std::string>& text, std::size_t max_chars);
// Trimmed; none when empty.
std::optional<std::string> trim_nonempty(const std::optional<std::string>& text);

inline constexpr std::size_t max_provider_name_chars = 80;
inline constexpr std::size_t max_template_chars = 64;
inline constexpr std::size_t max_key_url_chars = 500;
inline constexpr std::size_t max_model_id_chars = 200;
inline constexpr std::size_t max_model_name_chars = 200;
inline constexpr std::size_t max_models = 2000;
inline constexpr std::size_t max_api_key_bytes = 4096;

// What a save does with the provider's stored key.
enum class KeyAction { leave, remove, store };

// A record that passed the save rules, with what to do about its key.
struct ProviderSave {
    Provider provider;
    KeyAction key_action = KeyAction::leave;
    std::string key;  // the trimmed key for KeyAction::store
};

// Applies the save rules to a record as the front end sent it: a new random id for an empty
// one, trimmed and limited texts, the format stored in its canonical form, the base address
// trimmed without trailing "/", models without empty, overlong or repeated ids and at most
// 2000 of them. `api_key` absent leaves the stored key, blank removes it, anything else must
// pass validate_api_key. Nothing is read or written. Errors, first failure wins: "недопустимый
// id провайдера", "название провайдера — от 1 до 80 символов", the texts of parse_api_format,
// validate_api_url and validate_api_key.
Result<ProviderSave> prepare_provider_save(Provider provider, const std::optional<std::string>& api_key);

}  // namespace kavra::llm
