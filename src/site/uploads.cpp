/*
 * Sends files or raw bytes to the site as a multipart POST with one part named "file" and returns
 * the JSON reply. The two command handlers differ in how they make an UploadContent, from paths or
 * from the call's body, and both hand it to upload_file. That needs a signed-in session and a
 * well-formed MIME type, starts the transfer and reads the answer under a time limit. libcurl's
 * callbacks hold a raw pointer to the UploadRequest, so the driver shares ownership of it while
 * the transfer runs, and its offset alone records how much of the body has been read.
 */
#include "site/uploads.hpp"

#include <boost/asio/this_coro.hpp>

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "host/app.hpp"
#include "host/call.hpp"
#include "host/dispatcher.hpp"
#include "core/http/body_reader.hpp"
#include "core/http/client.hpp"
#include "core/http/multi_driver.hpp"
#include "core/mime_table.hpp"
#include "core/runtime.hpp"
#include "core/store.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"
#include "core/user_file.hpp"
#include "core/within_limit.hpp"
#include "site/api.hpp"
#include "site/session.hpp"
#include "site/site_url.hpp"

namespace kavra::site {

namespace {

namespace asio = boost::asio;

// The token characters of HTTP: letters, digits and these fifteen marks. '/', ';', '=', '"' and
// blanks are not among them, which lets is_mime_type use them as separators.
bool is_mime_token_char(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Reads a token at `at`; false when there is none.
bool skip_mime_token(std::string_view text, std::size_t& at)
{
    // `at` moves only past what matched: from 0 in "text/plain" it stops at 4, on the '/'. Without
    // a token it stays where it was.
    const std::size_t start = at;
    while (at < text.size() && is_mime_token_char(text[at]))
        ++at;
    return at > start;
}

void skip_mime_blanks(std::string_view text, std::size_t& at)
{
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        ++at;
}

// The request of one upload and everything libcurl reads while it runs. Released by the
// driver only after the handle left the multi handle.
struct UploadRequest {
    // Empty until start_upload puts the handle in, so the destructor has to test it.
    std::optional<http::EasyHandle> handle;
    curl_slist* headers = nullptr;
    curl_mime* form = nullptr;
    std::shared_ptr<UploadContent> content;
    // The next byte to send; moved on by read_upload_part and set by seek_upload_part.
    std::uint64_t offset = 0;

    UploadRequest() = default;
    // A copy would free the form and the headers twice.
    UploadRequest(const UploadRequest&) = delete;
    UploadRequest& operator=(const UploadRequest&) = delete;
    // Members are destroyed only after this body, so the handle still exists here. The form is
    // detached from it before being freed, so that the handle does not keep a pointer to freed
    // memory. A request abandoned halfway through start_upload is cleaned up here as well.
    ~UploadRequest()
    {
        if (form) {
            if (handle)
                curl_easy_setopt(handle->native(), CURLOPT_MIMEPOST, nullptr);
            curl_mime_free(form);
        }
        curl_slist_free_all(headers);
    }

    // An open descriptor marks content that comes from a file; otherwise the bytes in memory
    // count. For a file this is the size measured at opening, and it is also the length announced
    // to libcurl.
    std::uint64_t size() const { return content->file.is_open() ? content->file_size : content->bytes.size(); }
};

// libcurl's read callback of the file part: from memory, or from the file at the current
// offset. A file that shrank since it was measured aborts the upload rather than sending
// a body shorter than its announced length.
std::size_t read_upload_part(char* buffer, std::size_t size, std::size_t count, void* arg)
{
    auto* request = static_cast<UploadRequest*>(arg);
    // The inner min keeps the unsigned subtraction from wrapping if the offset were past the end.
    // With size 100, offset 90 and room for 16384 bytes, `left` and `want` are 10; the next call
    // finds 0 left and returns 0, which tells libcurl that the part is complete.
    const std::uint64_t left = request->size() - std::min(request->offset, request->size());
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * count));
    if (want == 0)
        return 0;
    if (!request->content->file.is_open()) {
        std::memcpy(buffer, request->content->bytes.data() + request->offset, want);
        request->offset += want;
        return want;
    }
    ssize_t got;
    do {
        // pread takes its position from `offset` and ignores the descriptor's own, so a seek only
        // has to change that one number.
        got = ::pread(request->content->file.get(), buffer, want, static_cast<off_t>(request->offset));
    } while (got < 0 && errno == EINTR);
    // `want` is not zero here, so a result of 0 means the file ended early.
    if (got <= 0)
        return CURL_READFUNC_ABORT;
    request->offset += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
}

// Lets libcurl rewind the body when it has to send it again. Only positions counted from the start
// are taken; one equal to the size is valid, and the next read then returns 0.
int seek_upload_part(void* arg, curl_off_t offset, int origin)
{
    auto* request = static_cast<UploadRequest*>(arg);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > request->size())
        return CURL_SEEKFUNC_CANTSEEK;
    request->offset = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// The whole answer of an upload, or why none came.
struct UploadAnswer {
    // When this is set before a head arrived, `status` stays 0 and `body` empty.
    std::optional<http::Failure> failure;
    long status = 0;
    std::string body;
};

// Works on the caller's exchange by reference, so that object must outlive the coroutine.
asio::awaitable<UploadAnswer> read_upload_answer(http::Exchange& exchange)
{
    UploadAnswer answer;
    // Set before the first event is taken, so that the cap covers the body from its start.
    exchange.cap_body(site_answer_cap_bytes);
    auto heading = exchange.next();
    http::BodyEvent first = co_await std::move(heading);
    if (auto* failure = std::get_if<http::Failure>(&first)) {
        answer.failure = std::move(*failure);
        co_return answer;
    }
    if (auto* head = std::get_if<http::ResponseHead>(&first))
        answer.status = head->status;
    auto reading = http::read_rest(exchange);
    http::WholeBody rest = co_await std::move(reading);
    answer.body = std::move(rest.text);
    answer.failure = std::move(rest.failure);
    co_return answer;
}

// Starts the multipart POST on the site client's driver.
Result<http::Exchange> start_upload(const Api& api, asio::any_io_executor executor, const std::string& url,
                                    const http::HeaderMap& headers, const std::string& name, const std::string& mime,
                                    std::shared_ptr<UploadContent> content)
{
    // The one answer to every libcurl set-up step that fails below; only new_handle reports an
    // error of its own.
    const Error refused(ErrorCode::failed, "builder error");
    auto driver = api.client()->driver(std::move(executor));
    if (!driver)
        return refused;
    auto handle = api.client()->new_handle();
    if (!handle)
        return std::move(handle).error();
    auto request = std::make_shared<UploadRequest>();
    request->handle.emplace(std::move(*handle));
    request->content = std::move(content);
    CURL* curl = request->handle->native();
    for (const auto& header : headers.entries()) {
        std::string line = header.name + ": " + header.value.text;
        // On failure curl_slist_append returns null and leaves the old list as it was. Going
        // through `grown` keeps that list reachable, so the destructor can free it.
        curl_slist* grown = curl_slist_append(request->headers, line.c_str());
        if (!grown)
            return refused;
        request->headers = grown;
    }
    // An empty "Expect:" stops libcurl from waiting for a 100 Continue before the body.
    curl_slist* grown = curl_slist_append(request->headers, "Expect:");
    if (!grown)
        return refused;
    request->headers = grown;

    request->form = curl_mime_init(curl);
    if (!request->form)
        return refused;
    // May be null, which the chain below tests first; the chain stops at the first step that
    // fails. libcurl copies the URL, the names and the type, but not the header list, the form or
    // the callback argument, so those have to live in the request.
    curl_mimepart* part = curl_mime_addpart(request->form);
    // libcurl writes the file name with '"', CR and LF as %22, %0D and %0A, as browsers do.
    const bool ok = part && curl_mime_name(part, "file") == CURLE_OK
        && curl_mime_filename(part, name.c_str()) == CURLE_OK && curl_mime_type(part, mime.c_str()) == CURLE_OK
        && curl_mime_data_cb(part, static_cast<curl_off_t>(request->size()), read_upload_part, seek_upload_part,
                             nullptr, request.get())
            == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_HTTPHEADER, request->headers) == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_MIMEPOST, request->form) == CURLE_OK;
    if (!ok)
        return refused;
    // From here the driver shares ownership of the request. `curl` is a plain pointer to the
    // handle inside it and stays valid only as long as the request does.
    return driver->start(curl, std::move(request));
}

// Sends the files one after another, so the replies stand in the order of the paths, and an empty
// list gives an empty array. The first failure ends the command with that error alone: replies
// already collected are dropped, and nothing here takes back files already sent.
asio::awaitable<Result<Json>> upload_files(host::Call& call)
{
    auto paths = call.arg<std::vector<std::string>>("paths");
    if (!paths)
        co_return std::move(paths).error();
    host::App& app = call.app();
    OrderedJson replies = OrderedJson::array();
    for (const std::string& path : *paths) {
        // The job has its own copy of the path and runs on the blocking pool, because opening a
        // file can stall on a slow disk.
        std::function<Result<UploadContent>()> opening = [path]() { return open_upload_file(path); };
        auto opening_file = run_blocking_result(app.runtime(), opening);
        auto opened = co_await std::move(opening_file);
        if (!opened)
            co_return std::move(opened).error();
        std::string name = text::to_valid_utf8(file_name_string(std::filesystem::path(path)));
        if (name.empty())
            name = "файл";
        std::string mime = mime_for_name(name);
        auto content = std::make_shared<UploadContent>(std::move(*opened));
        auto uploading = upload_file(app, std::move(name), std::move(mime), std::move(content));
        auto reply = co_await std::move(uploading);
        if (!reply)
            co_return std::move(reply).error();
        replies.push_back(std::move(*reply));
    }
    co_return host::ordered_result(replies);
}

// Copies the body's bytes into the content, so the transfer does not depend on the call's buffer.
// The type in "x-mime" is not checked here; upload_file does that.
asio::awaitable<Result<Json>> upload_data(host::Call& call)
{
    const host::RawBody* body = call.body();
    if (!body)
        co_return Error(ErrorCode::invalid_argument, "ожидались байты файла");
    std::string name = call.header_text("x-name").value_or("картинка.png");
    std::string mime = call.header_text("x-mime").value_or("application/octet-stream");
    auto content = std::make_shared<UploadContent>(UploadContent::of_bytes(body->bytes));
    auto uploading = upload_file(call.app(), std::move(name), std::move(mime), std::move(content));
    auto reply = co_await std::move(uploading);
    if (!reply)
        co_return std::move(reply).error();
    co_return host::ordered_result(*reply);
}

}  // namespace

// Leaves `file` closed, which is how UploadRequest::size and read_upload_part know to use the
// bytes.
UploadContent UploadContent::of_bytes(std::string bytes)
{
    UploadContent content;
    content.bytes = std::move(bytes);
    return content;
}

UploadContent UploadContent::of_file(FileDescriptor file, std::uint64_t size)
{
    UploadContent content;
    content.file = std::move(file);
    content.file_size = size;
    return content;
}

// Accepts type "/" subtype and then any number of ";name=value" parameters, where a value is a
// token or a quoted string. "text/plain; charset=utf-8" passes; "text", "text/" and "text/plain;"
// fail, the last because a semicolon must be followed by a parameter.
bool is_mime_type(std::string_view mime)
{
    std::size_t at = 0;
    if (!skip_mime_token(mime, at) || at >= mime.size() || mime[at] != '/')
        return false;
    ++at;
    if (!skip_mime_token(mime, at))
        return false;
    for (;;) {
        // Blanks are skipped before the test for the end, so trailing ones are allowed; leading
        // ones fail at the first token.
        skip_mime_blanks(mime, at);
        if (at == mime.size())
            return true;
        if (mime[at] != ';')
            return false;
        ++at;
        skip_mime_blanks(mime, at);
        if (!skip_mime_token(mime, at) || at >= mime.size() || mime[at] != '=')
            return false;
        ++at;
        if (at < mime.size() && mime[at] == '"') {
            ++at;
            while (at < mime.size() && mime[at] != '"') {
                // A backslash takes the next character with it, so the inner quote in "a\"b" does
                // not close the string. A backslash as the very last character moves `at` one past
                // the size, which is why the test after the loop is >= and not ==.
                if (mime[at] == '\\')
                    ++at;
                ++at;
            }
            if (at >= mime.size())
                return false;
            ++at;
        } else if (!skip_mime_token(mime, at)) {
            return false;
        }
    }
}

Result<UploadContent> open_upload_file(const std::string& path)
{
    auto opened = open_user_file(path);
    if (auto* opened_file = std::get_if<OpenedUserFile>(&opened))
        return UploadContent::of_file(std::move(opened_file->file), opened_file->size_bytes);
    const UserFileError& error = std::get<UserFileError>(opened);
    switch (error.fault) {
    case UserFileFault::folder:
        return Error(ErrorCode::failed, "«" + path + "» — это папка, а не файл");
    case UserFileFault::not_regular:
    case UserFileFault::link:
        return Error(ErrorCode::failed, "«" + path + "» — это не обычный файл");
    // Both carry a system error number, whose text becomes the message below.
    case UserFileFault::missing:
    case UserFileFault::system:
        break;
    }
    return Error(ErrorCode::io, "«" + path + "»: " + system_text(error.error_number));
}

asio::awaitable<Result<OrderedJson>> upload_file(host::App& app, std::string name, std::string mime,
                                          std::shared_ptr<UploadContent> content)
{
    auto session = app.try_state<Session>();
    // Taken once: the same token signs the request and, after a 401, tells the session which one
    // was refused.
    std::optional<std::string> token = session ? session->token() : std::nullopt;
    if (!token)
        co_return Error(ErrorCode::failed, "не выполнен вход");
    auto api = app.try_state<Api>();
    if (!api)
        co_return Error(ErrorCode::failed, "нет связи с сайтом");
    auto url = api_url(api->url(), "/api/files");
    if (!url)
        co_return Error(ErrorCode::failed, "адрес сайта");
    if (!is_mime_type(mime))
        co_return Error(ErrorCode::invalid_argument, "builder error");

    auto executor = co_await asio::this_coro::executor;
    auto started = start_upload(*api, executor, url->href(), api_headers(api->url(), "POST", token), name, mime,
                                std::move(content));
    if (!started)
        co_return std::move(started).error();
    http::Exchange exchange = std::move(*started);

    // `reading` refers to the local `exchange`, which therefore has to stay in this frame until
    // the wait is over.
    auto reading = read_upload_answer(exchange);
    auto limited = within_limit(std::move(reading), app.timing().site_upload_limit);
    auto answered = co_await std::move(limited);
    // This is the limit on the whole answer; a timeout reported by the transfer itself arrives as
    // `failure` and is handled further down.
    if (!answered)
        co_return Error(ErrorCode::timed_out, "сайт не ответил вовремя");
    UploadAnswer answer = std::move(*answered);
    // Tested before the general case, which would otherwise report an oversized answer as a
    // network error.
    if (answer.failure && answer.failure->over_cap)
        co_return site_answer_over_cap();
    if (answer.failure)
        co_return Error(answer.failure->timeout ? ErrorCode::timed_out : ErrorCode::failed,
                        site_network_error(*answer.failure));

    // A body that is not JSON becomes null instead of an error, so an error status with, say, an
    // HTML page still reaches site_error with its number.
    auto parsed = parse_ordered_json(answer.body);
    OrderedJson data = parsed ? std::move(*parsed) : OrderedJson(nullptr);
    // Signing out does not end the function: a 401 goes on to the test for 400 and above and is
    // returned as the site's error. The sent token goes along so that the session can tell it from
    // one obtained during the upload.
    if (answer.status == 401) {
        std::function<Result<void>()> sign_out = [session, &app, sent = *token]() -> Result<void> {
            session->sign_out_if_token(app, sent);
            return {};
        };
        auto signing_out = run_blocking_result(app.runtime(), sign_out);
        (void)co_await std::move(signing_out);
    }
    if (answer.status >= 400)
        co_return Error(ErrorCode::failed, site_error(data, static_cast<std::uint16_t>(answer.status)));
    co_return data;
}

void register_upload_commands(host::Dispatcher& dispatcher)
{
    dispatcher.add_async("upload_files", upload_files);
    dispatcher.add_async("upload_data", upload_data);
}

}  // namespace kavra::site
