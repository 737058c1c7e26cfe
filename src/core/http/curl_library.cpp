/*
 * Defines libcurl's C functions under their usual names and passes each call through a table of
 * pointers fetched from the shared library at run time. The first call of any of them fills the
 * table through `load`, and the outcome, good or bad, is kept for the life of the process. The
 * table is whole or absent, so a forwarder makes one null check and then calls. The variadic
 * functions must also take their one extra argument with the right type before they can hand it
 * on.
 */
#include "core/http/curl_library.hpp"

#include <curl/curl.h>

#include <cstdarg>
#include <optional>

#include "core/shared_library.hpp"

namespace kavra::http {

namespace {

// The slot types come from curl.h through `decltype`, which is unevaluated, so a signature cannot
// drift from the header. A further function needs a slot here, a `take` line in `load` and a
// forwarder below.
struct Curl {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_pause) easy_pause;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_share_init) share_init;
    decltype(&::curl_share_setopt) share_setopt;
    decltype(&::curl_share_cleanup) share_cleanup;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_setopt) multi_setopt;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_socket_action) multi_socket_action;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_multi_strerror) multi_strerror;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_mime_init) mime_init;
    decltype(&::curl_mime_addpart) mime_addpart;
    decltype(&::curl_mime_name) mime_name;
    decltype(&::curl_mime_filename) mime_filename;
    decltype(&::curl_mime_type) mime_type;
    decltype(&::curl_mime_data_cb) mime_data_cb;
    decltype(&::curl_mime_free) mime_free;
};

// `error` has a meaning only while `api` is empty.
struct Loaded {
    std::optional<Curl> api;
    Error error;
};

// Succeeds only when every listed function is found. One missing name discards the whole table, so
// no forwarder can meet a null slot.
Loaded load()
{
    auto library = SharedLibrary::open("libcurl.so.4", "libcurl4");
    if (!library)
        return Loaded{std::nullopt, std::move(library).error()};
    Curl api{};
    std::optional<Error> failed;
    // After the first failure the remaining calls do nothing, so the error reported is that of the
    // first name not found.
    auto take = [&](auto& slot, const char* name) {
        if (failed)
            return;
        // `decltype(slot)` is a reference to a function pointer; stripping both gives the plain
        // function type, for `easy_init` a function without arguments that returns `CURL*`.
        auto found = library->function<std::remove_pointer_t<std::remove_reference_t<decltype(slot)>>>(name);
        if (!found)
            failed = std::move(found).error();
        else
            slot = *found;
    };
    take(api.global_init, "curl_global_init");
    take(api.easy_init, "curl_easy_init");
    take(api.easy_cleanup, "curl_easy_cleanup");
    take(api.easy_setopt, "curl_easy_setopt");
    take(api.easy_getinfo, "curl_easy_getinfo");
    take(api.easy_pause, "curl_easy_pause");
    take(api.easy_strerror, "curl_easy_strerror");
    take(api.slist_append, "curl_slist_append");
    take(api.slist_free_all, "curl_slist_free_all");
    take(api.share_init, "curl_share_init");
    take(api.share_setopt, "curl_share_setopt");
    take(api.share_cleanup, "curl_share_cleanup");
    take(api.multi_init, "curl_multi_init");
    take(api.multi_setopt, "curl_multi_setopt");
    take(api.multi_add_handle, "curl_multi_add_handle");
    take(api.multi_remove_handle, "curl_multi_remove_handle");
    take(api.multi_socket_action, "curl_multi_socket_action");
    take(api.multi_info_read, "curl_multi_info_read");
    take(api.multi_strerror, "curl_multi_strerror");
    take(api.multi_cleanup, "curl_multi_cleanup");
    take(api.mime_init, "curl_mime_init");
    take(api.mime_addpart, "curl_mime_addpart");
    take(api.mime_name, "curl_mime_name");
    take(api.mime_filename, "curl_mime_filename");
    take(api.mime_type, "curl_mime_type");
    take(api.mime_data_cb, "curl_mime_data_cb");
    take(api.mime_free, "curl_mime_free");
    if (failed)
        return Loaded{std::nullopt, std::move(*failed)};
    return Loaded{api, {}};
}

// The initialisation of a local static runs once even when several threads arrive together; the
// others wait for it. A failed load is remembered too and not tried again.
const Loaded& loaded()
{
    static const Loaded once = load();
    return once;
}

// The pointer leads into the static result, so it may be kept for the rest of a call without a
// lock.
const Curl* curl() { return loaded().api ? &*loaded().api : nullptr; }

// The option's type is in its number, in steps of 10000, as libcurl itself reads it: the one
// argument after the option is taken with the type the caller passed and handed on as such.
template <class Set, class Handle, class Option>
auto forward_option(Set set, Handle* handle, Option option, va_list args)
{
    // For example, CURLOPT_WRITEFUNCTION is 20011: it passes the tests for 10000 and 20000 and is
    // taken as a function pointer below 30000.
    const long kind = static_cast<long>(option);
    // The argument must really be a `long` here: a plain `int` in the call would be read with the
    // wrong type.
    if (kind < CURLOPTTYPE_OBJECTPOINT)
        return set(handle, option, va_arg(args, long));
    if (kind < CURLOPTTYPE_FUNCTIONPOINT)
        return set(handle, option, va_arg(args, void*));
    if (kind < CURLOPTTYPE_OFF_T)
        return set(handle, option, va_arg(args, void (*)()));
    // `curl_off_t` has a step of its own because it is 64 bits wide even where `long` is not.
    if (kind < CURLOPTTYPE_BLOB)
        return set(handle, option, va_arg(args, curl_off_t));
    // From 40000 on the argument is a pointer to a blob structure, passed on untouched.
    return set(handle, option, va_arg(args, void*));
}

}  // namespace

Result<void> curl_library()
{
    // The stored error is copied out, so each later call reports the same failure.
    if (!loaded().api)
        return loaded().error;
    return {};
}

}  // namespace kavra::http

using kavra::http::curl;

// The option and info codes are enums of int size, which va_start takes as libcurl's own
// definitions of these functions do; Clang warns about any enum there.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

// The call goes through the table's pointer and not through this name, so it does not come back
// here.
CURLcode curl_global_init(long flags)
{
    auto* api = curl();
    return api ? api->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void)
{
    auto* api = curl();
    return api ? api->easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* handle)
{
    // Without the library `curl_easy_init` gave out no handle, so there is nothing to release.
    if (auto* api = curl())
        api->easy_cleanup(handle);
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...)
{
    auto* api = curl();
    // Returning before `va_start` leaves no argument list to end.
    if (!api)
        return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    // `forward_option` consumes the list, so afterwards it may only be ended, not read.
    const CURLcode code = kavra::http::forward_option(api->easy_setopt, handle, option, args);
    va_end(args);
    return code;
}

// Every piece of information is written through the one pointer after the info code.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...)
{
    auto* api = curl();
    if (!api)
        return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    // One read as `void*` serves every info code, since the library knows from the code what the
    // pointer leads to. If the library is missing, the caller's variable stays unwritten;
    // `classify` therefore has to test for CURLE_OK before it trusts the value.
    void* out = va_arg(args, void*);
    va_end(args);
    return api->easy_getinfo(handle, info, out);
}

CURLcode curl_easy_pause(CURL* handle, int bitmask)
{
    auto* api = curl();
    return api ? api->easy_pause(handle, bitmask) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code)
{
    auto* api = curl();
    // A text and not null: callers such as `classify` assign the result to a `std::string`.
    return api ? api->easy_strerror(code) : "libcurl is not loaded";
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text)
{
    auto* api = curl();
    // Null is also libcurl's own sign of a failed append, so callers need one check for both
    // cases.
    return api ? api->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list)
{
    if (auto* api = curl())
        api->slist_free_all(list);
}

CURLSH* curl_share_init(void)
{
    auto* api = curl();
    return api ? api->share_init() : nullptr;
}

// The share's options: which data to share (an int), the two lock callbacks and their pointer.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...)
{
    auto* api = curl();
    if (!api)
        return CURLSHE_NOT_BUILT_IN;
    va_list args;
    va_start(args, option);
    CURLSHcode code = CURLSHE_BAD_OPTION;
    // Share options are numbered 1, 2, 3 and so on without the type steps, so `forward_option`
    // would take them all as `long`; the type is chosen by name instead.
    switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
        code = api->share_setopt(share, option, va_arg(args, int));
        break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
        code = api->share_setopt(share, option, va_arg(args, void (*)()));
        break;
    default:
        // Covers the pointer handed to the lock callbacks; an option unknown here also goes on as
        // a pointer, and the library decides what to answer.
        code = api->share_setopt(share, option, va_arg(args, void*));
        break;
    }
    va_end(args);
    return code;
}

CURLSHcode curl_share_cleanup(CURLSH* share)
{
    auto* api = curl();
    return api ? api->share_cleanup(share) : CURLSHE_NOT_BUILT_IN;
}

CURLM* curl_multi_init(void)
{
    auto* api = curl();
    // `MultiDriver::create` turns this null into a null driver, and the driver's destructor then
    // skips the clean-up.
    return api ? api->multi_init() : nullptr;
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...)
{
    auto* api = curl();
    if (!api)
        return CURLM_INTERNAL_ERROR;
    va_list args;
    va_start(args, option);
    // Multi options use the same type steps: CURLMOPT_SOCKETFUNCTION is 20001, a function, and
    // CURLMOPT_SOCKETDATA is 10002, a pointer.
    const CURLMcode code = kavra::http::forward_option(api->multi_setopt, multi, option, args);
    va_end(args);
    return code;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle)
{
    auto* api = curl();
    return api ? api->multi_add_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle)
{
    auto* api = curl();
    return api ? api->multi_remove_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t socket, int mask, int* running)
{
    auto* api = curl();
    // `running` is written only by the library, so callers set it beforehand, as `socket_action`
    // does.
    return api ? api->multi_socket_action(multi, socket, mask, running) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left)
{
    auto* api = curl();
    // Null also means that no message is left, which ends the loop in `finish_transfers`.
    return api ? api->multi_info_read(multi, left) : nullptr;
}

const char* curl_multi_strerror(CURLMcode code)
{
    auto* api = curl();
    return api ? api->multi_strerror(code) : "libcurl is not loaded";
}

CURLMcode curl_multi_cleanup(CURLM* multi)
{
    auto* api = curl();
    return api ? api->multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

curl_mime* curl_mime_init(CURL* handle)
{
    auto* api = curl();
    return api ? api->mime_init(handle) : nullptr;
}

curl_mimepart* curl_mime_addpart(curl_mime* mime)
{
    auto* api = curl();
    return api ? api->mime_addpart(mime) : nullptr;
}

CURLcode curl_mime_name(curl_mimepart* part, const char* name)
{
    auto* api = curl();
    return api ? api->mime_name(part, name) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_filename(curl_mimepart* part, const char* name)
{
    auto* api = curl();
    return api ? api->mime_filename(part, name) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_type(curl_mimepart* part, const char* type)
{
    auto* api = curl();
    return api ? api->mime_type(part, type) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_data_cb(curl_mimepart* part, curl_off_t size, curl_read_callback read, curl_seek_callback seek,
                           curl_free_callback free_data, void* data)
{
    auto* api = curl();
    // If the library is missing, neither the callbacks nor `data` are kept and `free_data` is not
    // run, so `data` stays with the caller.
    return api ? api->mime_data_cb(part, size, read, seek, free_data, data) : CURLE_FAILED_INIT;
}

void curl_mime_free(curl_mime* mime)
{
    if (auto* api = curl())
        api->mime_free(mime);
}

}  // extern "C"
