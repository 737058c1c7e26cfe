/*
 * Asks a provider for its model catalogue over HTTP and answers with a filtered list of chat
 * models. The arguments are read and blanks dropped while the call is being handled; the returned
 * task then fills gaps from the stored provider, checks format, address and key, and only after
 * that sends a GET. The reply is reduced to a JSON array, whose entries become models one by one,
 * with unusable entries left out rather than failing the list. Failures before and after the
 * request come back as an error with a Russian text.
 */
#include "llm/model_list.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "host/app.hpp"
#include "host/call.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"
#include "llm/error_texts.hpp"
#include "llm/provider_checks.hpp"
#include "llm/provider_http.hpp"
#include "llm/provider_target.hpp"
#include "llm/providers.hpp"

namespace kavra::llm {

namespace {

namespace asio = boost::asio;

// Matched as substrings of the lower-cased id, so a part written with capitals would not match.
// "text-embedding-3-small" is dropped because it contains "embed". A part hits anywhere in the id,
// so check a new short one against the names of chat models first.
constexpr std::array<std::string_view, 14> not_chat_models = {
    "embed", "whisper", "tts", "transcribe", "dall-e", "gpt-image", "imagen",
    "veo-",  "moderation", "realtime", "babbage", "davinci", "-ocr", "rerank",
};

// The order of `keys` is the order of preference. A value that is missing, not a string or blank
// passes the turn to the next key: {"id": " ", "model": "m1"} with "id" before "model" gives "m1".
std::optional<std::string> nonempty_string(const Json& entry, std::initializer_list<const char*> keys)
{
    for (const char* key : keys) {
        auto found = entry.find(key);
        if (found == entry.end() || !found->is_string())
            continue;
        std::string_view trimmed = text::trim(found->get_ref<const std::string&>());
        if (!trimmed.empty())
            return std::string(trimmed);
    }
    return std::nullopt;
}

// Walks a slash-separated path through nested objects. The path must be empty or begin with a
// slash, because each round drops its first character unchecked. Array indexes and the "~" escapes
// of JSON Pointer are not handled. The result points into `entry` and lives no longer than it.
const Json* at_pointer(const Json& entry, const char* pointer)
{
    const Json* value = &entry;
    std::string_view path = pointer;
    while (!path.empty()) {
        path.remove_prefix(1);
        auto slash = path.find('/');
        std::string key(path.substr(0, slash));
        // The rest keeps its leading slash for the next round to drop: "/capabilities/vision"
        // gives the key "capabilities" and leaves "/vision", which then gives "vision" and an
        // empty path that ends the loop.
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
        if (!value->is_object())
            return nullptr;
        auto found = value->find(key);
        if (found == value->end())
            return nullptr;
        value = &*found;
    }
    return value;
}

// The comparison is exact, case included. A missing path, a value that is not an array and items
// that are not strings all count as no match.
bool array_has(const Json& entry, const char* pointer, std::string_view text)
{
    const Json* value = at_pointer(entry, pointer);
    if (!value || !value->is_array())
        return false;
    for (const auto& item : *value) {
        if (item.is_string() && item.get_ref<const std::string&>() == text)
            return true;
    }
    return false;
}

// Only the JSON value true counts; 1 or "true" does not.
bool is_true(const Json& entry, const char* pointer)
{
    const Json* value = at_pointer(entry, pointer);
    return value && value->is_boolean() && value->get<bool>();
}

// An empty member means the argument was absent or blank. Both cases let the stored provider's
// value apply, so a cleared form field behaves like one that was not sent.
struct ListArgs {
    std::optional<std::string> id;
    std::optional<std::string> format;
    std::optional<std::string> base_url;
    std::optional<std::string> api_key;
};

// Two base addresses name the same service when they differ only in white space around them
// and slashes at their end.
std::string_view base_address_key(std::string_view text)
{
    return text::without_trailing_slashes(text::trim(text));
}

// `with_key` matters for 401 alone: it separates a key that was refused from a key that was not
// given.
std::string status_message(long status, bool with_key)
{
    switch (status) {
    case 401: return with_key ? "ключ не подошёл (401)" : "нужен ключ API (401)";
    case 403: return "нет доступа (403)";
    case 404: return "список моделей не найден (404) — проверьте адрес API или впишите модели вручную";
    case 429: return "слишком много запросов (429)";
    default: return "провайдер ответил ошибкой " + std::to_string(status);
    }
}

// {id, name, vision, reasoning} records, in that field order.
Json models_answer(const std::vector<ProviderModel>& models)
{
    OrderedJson answer = OrderedJson::array();
    for (const auto& model : models) {
        OrderedJson item = OrderedJson::object();
        item["id"] = model.id;
        // A missing name is written as null, so each record has the same four members.
        item["name"] = model.name ? OrderedJson(*model.name) : OrderedJson(nullptr);
        item["vision"] = model.vision;
        item["reasoning"] = model.reasoning;
        answer.push_back(std::move(item));
    }
    return host::ordered_result(answer);
}

// The arguments are taken by value so that the coroutine frame owns them across its waits; `app`
// is a reference and must outlive the task.
asio::awaitable<Result<Json>> list_models(host::App& app, ListArgs args)
{
    std::optional<ProviderWithKey> stored;
    if (args.id) {
        auto providers = app.try_state<Providers>();
        if (!providers)
            co_return Error(ErrorCode::failed, "провайдер не найден — возможно, его удалили");
        std::string id = *args.id;
        // The lookup carries its own copy of the id, so it does not depend on this frame's strings
        // while it runs on the blocking pool.
        auto lookup = [providers, id]() { return providers->find_with_key(id); };
        auto finding = run_blocking_result(app.runtime(), lookup);
        auto found = co_await std::move(finding);
        if (!found)
            co_return std::move(found).error();
        stored = std::move(*found);
    }
    // For format, address and key alike an explicit argument wins over the stored value. This lets
    // a form with unsaved edits be tried under the id of a saved provider.
    std::optional<std::string> format_text = args.format;
    if (!format_text && stored)
        format_text = stored->provider.format;
    if (!format_text)
        co_return Error(ErrorCode::failed, "укажите формат API");
    std::optional<std::string> base_text = args.base_url;
    if (!base_text && stored)
        base_text = stored->provider.base_url;
    if (!base_text)
        co_return Error(ErrorCode::failed, "укажите адрес API");
    std::optional<std::string> key = args.api_key;
    // Without this comparison a caller could pass a stored id with another address and have the
    // key sent there. The texts are compared, not parsed addresses: an extra slash at the end
    // still matches, but another spelling of the host does not, and the call then goes on without
    // the stored key.
    if (!key && stored && base_address_key(*base_text) == base_address_key(stored->provider.base_url))
        key = stored->api_key;

    auto format = parse_api_format(*format_text);
    if (!format)
        co_return std::move(format).error();
    auto base = validate_api_url(*format, *base_text);
    if (!base)
        co_return std::move(base).error();
    // Having no key is not an error at this point; it only skips the check and selects the other
    // 401 text.
    const bool with_key = key && !text::trim(*key).empty();
    if (with_key) {
        if (auto valid = validate_api_key(text::trim(*key)); !valid)
            co_return std::move(valid).error();
    }
    Url url = *base;
    if (*format == ApiFormat::anthropic) {
        url = anthropic_endpoint(*base, "models");
        // Anthropic pages its list, and only one page is fetched here, so the query asks for a
        // large one.
        url.append_query_pair("limit", "1000");
    } else {
        url = join_url_path(*base, "models");
    }
    ProviderTarget target{.base_url = *base, .format = *format};
    auto headers = apply_auth_headers(target, key);
    if (!headers)
        co_return std::move(headers).error();
    headers->set("Accept", "application/json");

    const http::HttpClient& client = app.state<ProviderHttp>().client_for(*base);
    http::RedirectRequest request{.method = "GET", .url = url, .headers = std::move(*headers), .body = std::nullopt};
    auto fetching = http::fetch_whole(client, std::move(request), app.timing().model_list_timeout, model_list_cap_bytes,
                                "ответ больше 32 МБ");
    http::WholeAnswer fetched = co_await std::move(fetching);
    // A late answer is tested first because it has its own error code, `timed_out`; other
    // transport failures, even those flagged as timeouts, are reported as `failed`.
    if (fetched.late)
        co_return Error(ErrorCode::timed_out, network_error_text(*base, TransportFailure{.timeout = true}));
    if (fetched.failure) {
        const auto& failure = *fetched.failure;
        co_return Error(ErrorCode::failed, network_error_text(*base, TransportFailure{.timeout = failure.timeout,
                                                                                       .connect = failure.connect,
                                                                                       .cause = failure.cause}));
    }
    if (fetched.head.status < 200 || fetched.head.status > 299) {
        ProviderError detail = provider_error_text(static_cast<int>(fetched.head.status), fetched.body, key);
        std::string message = status_message(fetched.head.status, with_key);
        // The provider's own words follow the general text after a colon, so a 429 with the detail
        // "quota" ends in "(429): quota".
        if (detail.detail)
            message += ": " + *detail.detail;
        co_return Error(ErrorCode::failed, std::move(message));
    }
    const char* not_a_list = "провайдер прислал не список моделей — проверьте адрес API";
    auto value = parse_json(fetched.body);
    if (!value)
        co_return Error(ErrorCode::failed, not_a_list);
    // Accepts a bare array or an object holding the array under "data" or "models". "data" wins
    // whenever it is present, even if it is not an array. An object with neither stays as it is
    // and fails the array test below. `list` points into `value`, which must stay alive until the
    // models are read.
    const Json* list = &*value;
    if (value->is_object()) {
        if (auto data = value->find("data"); data != value->end())
            list = &*data;
        else if (auto models = value->find("models"); models != value->end())
            list = &*models;
    }
    if (!list->is_array())
        co_return Error(ErrorCode::failed, not_a_list);
    co_return models_answer(read_model_list(*list));
}

}  // namespace

// Strings and objects take separate branches to an id and then share the filter on the id at the
// end, so both forms lose the same non-chat models.
std::optional<ProviderModel> model_capabilities(const Json& entry)
{
    ProviderModel model;
    if (entry.is_string()) {
        std::string_view trimmed = text::trim(entry.get_ref<const std::string&>());
        if (trimmed.empty())
            return std::nullopt;
        model.id = std::string(trimmed);
    } else if (entry.is_object()) {
        auto id = nonempty_string(entry, {"id", "model", "name"});
        if (!id)
            return std::nullopt;
        model.id = std::move(*id);
        // For {"name": "m1"} the name has already served as the id, so it is found again here and
        // cleared below; a display name is kept only when it adds something.
        model.name = nonempty_string(entry, {"display_name", "name"});
        if (model.name == model.id)
            model.name.reset();
        // "capabilities" may be an array of words or an object of flags. The array test fails on
        // an object and the flag test fails on an array, so trying both is enough to cover either
        // shape.
        model.vision = array_has(entry, "/architecture/input_modalities", "image")
            || array_has(entry, "/capabilities", "vision") || is_true(entry, "/capabilities/vision");
        model.reasoning = array_has(entry, "/supported_parameters", "reasoning")
            || array_has(entry, "/capabilities", "thinking") || is_true(entry, "/capabilities/reasoning");
    } else {
        return std::nullopt;
    }
    // Only this copy is lower-cased; the model keeps the id's own spelling, which is what gets
    // sent to the provider.
    const std::string lower = text::to_lower(model.id);
    for (std::string_view part : not_chat_models) {
        if (lower.find(part) != std::string::npos)
            return std::nullopt;
    }
    return model;
}

std::vector<ProviderModel> read_model_list(const Json& list)
{
    std::vector<ProviderModel> models;
    std::set<std::string> seen;
    for (const auto& entry : list) {
        // The limit counts models kept, not entries read, so skipped entries do not use it up.
        if (models.size() >= max_listed_models)
            break;
        auto model = model_capabilities(entry);
        // The none test must come first, since the insert reads the id. For a repeated id the
        // first entry wins, and the later one's name and flags are dropped.
        if (!model || !seen.insert(model->id).second)
            continue;
        models.push_back(std::move(*model));
    }
    return models;
}

// Arguments are read here, before the task exists, so one of the wrong type fails the call at once
// and no request is started.
Result<host::ReplyTask> provider_models(host::Call& call)
{
    ListArgs args;
    // Each pair holds the address of a member, so although the pairs are copied, writing through
    // `slot` fills `args` itself.
    for (auto [key, slot] : {std::pair{"id", &args.id}, std::pair{"format", &args.format},
                             std::pair{"baseUrl", &args.base_url}, std::pair{"apiKey", &args.api_key}}) {
        auto value = call.optional_arg<std::string>(key);
        if (!value)
            return std::move(value).error();
        *slot = trim_nonempty(*value);
    }
    host::App* app = &call.app();
    // The task captures the app pointer and a copy of the arguments instead of `call`, so it does
    // not rely on the call object when it runs.
    return host::ReplyTask([app, args]() { return list_models(*app, args); });
}

}  // namespace kavra::llm
