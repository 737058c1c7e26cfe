/*
 * Fetches the site's own files into a caller's sink, a file the user chooses, or a private copy
 * that is then opened. Each fetch goes the same way: site_file_request admits the link and adds
 * the session cookie, open_site_file turns the status into a body or an error, and a reading loop
 * passes the body on, all under one time limit. For files, the loop feeds SiteFileTarget through
 * the blocking pool and commits it only at the body's end. download_site_file_to then closes the
 * target after success and failure alike.
 */
#include "site/downloads.hpp"

#include <boost/asio/this_coro.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "host/app.hpp"
#include "host/call.hpp"
#include "host/dispatcher.hpp"
#include "host/desktop.hpp"
#include "core/atomic_file.hpp"
#include "core/http/client.hpp"
#include "core/http/redirect.hpp"
#include "core/http/response.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"
#include "core/within_limit.hpp"
#include "platform/file_dialogs.hpp"
#include "platform/opener.hpp"
#include "site/api.hpp"
#include "site/file_request.hpp"
#include "site/pooled_file_writes.hpp"
#include "site/session.hpp"
#include "workspace/files/link_opening.hpp"

namespace kavra::site {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Each prefix includes its closing slash, so "/f/1" matches and "/f" or "/files" does not; "/pz/"
// needs its own entry because "/p/" does not cover it.
constexpr std::array<std::string_view, 5> site_file_prefixes = {"/s/", "/f/", "/p/", "/pz/", "/api/files/"};
constexpr std::size_t file_name_max_chars = 180;
const char* not_site_file_text = "это не ссылка на файл сайта";

// A download's file: the atomic writer, made with the first bytes so a refused download
// leaves nothing, renamed over the target only when the whole body arrived. Blocking; the
// blocking pool calls it, one job at a time.
class SiteFileTarget {
public:
    SiteFileTarget(fs::path target, FileAccess access)
        : target_(std::move(target))
        , access_(access)
    {
    }

    Result<void> append(std::string_view bytes)
    {
        if (auto made = make(); !made)
            return made;
        return writer_->append(bytes);
    }

    // An empty file sends no bytes at all: it is made here.
    Result<void> commit()
    {
        if (auto made = make(); !made)
            return made;
        auto committed = writer_->commit();
        // Dropped even when the commit failed, so a later close has nothing left to do. Neither
        // append nor commit may follow: make would start a new file, and a second commit would put
        // an empty one over the target.
        writer_.reset();
        return committed;
    }

    // Drops an uncommitted writer, which removes its temporary file.
    void close() { writer_.reset(); }

private:
    Result<void> make()
    {
        if (writer_)
            return {};
        auto writer = AtomicFileWriter::create(target_, AtomicWriteOptions{.access = access_});
        if (!writer)
            return std::move(writer).error();
        writer_.emplace(std::move(*writer));
        return {};
    }

    fs::path target_;
    FileAccess access_;
    std::optional<AtomicFileWriter> writer_;
};

// The site file address of `link`, or none when it is not one.
std::optional<Url> site_file_url(const Url& site, const std::string& link)
{
    // The link is resolved against the site, so a relative "/f/1" works, and the tests run on the
    // parsed address, not on the link's text. The origin test keeps the session cookie out of a
    // request to another host.
    auto url = Url::parse(link, site);
    if (!url || !kavra::same_origin(site, *url))
        return std::nullopt;
    const std::string path = url->pathname();
    for (std::string_view prefix : site_file_prefixes) {
        if (std::string_view(path).starts_with(prefix))
            return std::move(*url);
    }
    return std::nullopt;
}

// The GET of a site file with the session cookie alone: a site file needs no other header of
// the site's requests.
Result<http::RedirectRequest> site_file_request(host::App& app, const Url& site, const std::string& link)
{
    auto url = site_file_url(site, link);
    if (!url)
        return Error(ErrorCode::invalid_argument, not_site_file_text);
    // With no session, no token, or a token that would not make a valid header value, the request
    // goes out without the cookie instead of failing here; the site's status then decides.
    auto session = app.try_state<Session>();
    std::optional<std::string> token = session ? session->token() : std::nullopt;
    http::HeaderMap headers;
    if (token) {
        std::string cookie = "oxq_session=" + *token;
        if (http::is_valid_header_value(cookie))
            headers.set("Cookie", http::HeaderValue{std::move(cookie), true});
    }
    return http::RedirectRequest{.method = "GET", .url = std::move(*url), .headers = std::move(headers), .body = {}};
}

// The site's answer to a file request: the body to read, or the status's error.
asio::awaitable<Result<http::Exchange>> open_site_file(const http::HttpClient& client, http::RedirectRequest request)
{
    auto requesting = request_file(client, std::move(request));
    auto answered = co_await std::move(requesting);
    if (!answered)
        co_return std::move(answered).error();
    const long status = answered->head.status;
    if (status == 404)
        co_return Error(ErrorCode::not_found, "файл удалён");
    // Only 200 to 299 gives a body. A 304 or a 500 ends as "ошибка 304" or "ошибка 500", and no
    // byte of such an answer reaches the sink or the file.
    if (status < 200 || status > 299)
        co_return Error(ErrorCode::failed, "ошибка " + std::to_string(status));
    co_return std::move(answered->body);
}

// The client and the sink are taken by reference, so both must outlive this coroutine;
// download_site_file keeps the sink in its own frame while it waits. The sink is called right here
// and not on the pool, so a slow one holds up the reading.
asio::awaitable<Result<void>> read_into_sink(const http::HttpClient& client, http::RedirectRequest request,
                                             const Api::FileChunkSink& sink)
{
    auto opening = open_site_file(client, std::move(request));
    auto body = co_await std::move(opening);
    if (!body)
        co_return std::move(body).error();
    for (;;) {
        auto reading = body->next_batch();
        std::vector<http::BodyEvent> batch = co_await std::move(reading);
        for (http::BodyEvent& event : batch) {
            if (auto* chunk = std::get_if<std::string>(&event)) {
                auto taken = sink(*chunk);
                if (!taken)
                    co_return std::move(taken).error();
                // False from the sink means that it wants no more: the rest of the body is left
                // unread and the call still succeeds.
                if (!*taken)
                    co_return Result<void>();
                continue;
            }
            if (auto* failure = std::get_if<http::Failure>(&event))
                co_return body_failure(*failure);
            co_return Result<void>();
        }
    }
}

// The body into `file`, then the file committed: every file step on the blocking pool.
asio::awaitable<Result<void>> read_into_file(host::App& app, const http::HttpClient& client,
                                             http::RedirectRequest request, std::shared_ptr<SiteFileTarget> target)
{
    auto opening = open_site_file(client, std::move(request));
    auto body = co_await std::move(opening);
    if (!body)
        co_return std::move(body).error();
    PooledFileWrites file(app.runtime(), [target](std::string_view batch) { return target->append(batch); });
    for (bool ended = false; !ended;) {
        auto reading = body->next_batch();
        std::vector<http::BodyEvent> batch = co_await std::move(reading);
        for (http::BodyEvent& event : batch) {
            if (auto* chunk = std::get_if<std::string>(&event)) {
                auto appending = file.append(*chunk);
                auto appended = co_await std::move(appending);
                if (!appended)
                    co_return appended;
                continue;
            }
            if (auto* failure = std::get_if<http::Failure>(&event))
                co_return body_failure(*failure);
            // The break leaves only the batch; this flag ends the outer loop. The returns above it
            // skip the commit, so the target stays as it was.
            ended = true;
            break;
        }
    }
    // Must come before the commit, which renames the file: bytes still held back would otherwise
    // be missing from the finished file.
    auto flushing = file.flush();
    auto flushed = co_await std::move(flushing);
    if (!flushed)
        co_return flushed;
    std::function<Result<void>()> committing = [target] { return target->commit(); };
    auto running = run_blocking_result(app.runtime(), committing);
    co_return co_await std::move(running);
}

std::shared_ptr<platform::FileDialogs> desktop_dialogs(host::App& app)
{
    auto desktop = app.try_state<host::Desktop>();
    return desktop ? desktop->facilities.dialogs : nullptr;
}

std::string path_text(const fs::path& path) { return text::to_valid_utf8(path.string()); }

// The site file of `save_file` and `open_file`: its address and the name it is offered under.
struct FileLink {
    std::string url;
    std::string name;
};

// Both commands read their arguments here before their task is made, so a call without them fails
// before any dialog or download starts.
Result<std::shared_ptr<const FileLink>> file_link_args(host::Call& call)
{
    auto url = call.arg<std::string>("url");
    if (!url)
        return std::move(url).error();
    auto name = call.arg<std::string>("name");
    if (!name)
        return std::move(name).error();
    return std::make_shared<const FileLink>(FileLink{std::move(*url), std::move(*name)});
}

Result<host::ReplyTask> save_file(host::Call& call)
{
    auto args = file_link_args(call);
    if (!args)
        return std::move(args).error();
    host::App* app = &call.app();
    return host::ReplyTask([app, args = std::move(*args)]() -> asio::awaitable<Result<Json>> {
        auto dialogs = desktop_dialogs(*app);
        if (!dialogs)
            co_return Json(nullptr);
        platform::FileDialog dialog{.kind = platform::FileDialog::Kind::save_file,
                                    .title = "Сохранить файл",
                                    .proposed_name = sanitize_file_name(args->name),
                                    .start_folder = dialogs->known_folder(platform::KnownFolder::downloads),
                                    .filter = std::nullopt};
        std::function<Result<std::optional<fs::path>>()> asking = [dialogs, dialog]() {
            auto chosen = dialogs->run(dialog);
            return Result<std::optional<fs::path>>(chosen.empty() ? std::nullopt : chosen.front());
        };
        auto waiting = run_blocking_result(app->runtime(), asking);
        auto chosen = co_await std::move(waiting);
        if (!chosen)
            co_return std::move(chosen).error();
        if (!*chosen)
            co_return Json(nullptr);
        const fs::path target = **chosen;
        auto downloading = download_site_file_to(*app, args->url, target, FileAccess::normal);
        auto saved = co_await std::move(downloading);
        if (!saved) {
            // Only file errors get the prefix. A refused link, a bad status or the time limit
            // keeps its own message, such as "файл удалён" for a 404.
            if (saved.error().code == ErrorCode::io)
                co_return Error(ErrorCode::io, "не удалось записать файл: " + saved.error().message);
            co_return std::move(saved).error();
        }
        co_return Json(path_text(target));
    });
}

Result<host::ReplyTask> open_file(host::Call& call)
{
    auto args = file_link_args(call);
    if (!args)
        return std::move(args).error();
    host::App* app = &call.app();
    return host::ReplyTask([app, args = std::move(*args)]() -> asio::awaitable<Result<Json>> {
        std::function<Result<fs::path>()> preparing = [] { return private_files_folder(); };
        auto making = run_blocking_result(app->runtime(), preparing);
        auto folder = co_await std::move(making);
        if (!folder)
            co_return std::move(folder).error();
        // The sanitized name has no slash and is never "." or "..", so the target lies directly in
        // the folder. An absolute name would have replaced the folder in this join.
        const fs::path target = *folder / sanitize_file_name(args->name);
        auto downloading = download_site_file_to(*app, args->url, target, FileAccess::owner_only);
        auto saved = co_await std::move(downloading);
        if (!saved)
            co_return std::move(saved).error();
        auto desktop = app->try_state<host::Desktop>();
        auto opener = desktop ? desktop->facilities.opener : nullptr;
        if (!opener)
            co_return Error(ErrorCode::failed, "нет программы для открытия адресов");
        // A downloaded program is never started: the file manager only shows it.
        std::function<Result<void>()> opening = [opener, target]() -> Result<void> {
            if (workspace::files::may_be_program(target) || workspace::files::choose_link_action(target) == "revealed")
                return opener->reveal(target.string());
            return opener->open_uri(workspace::files::file_uri(target));
        };
        auto running = run_blocking_result(app->runtime(), opening);
        auto opened = co_await std::move(running);
        if (!opened)
            co_return std::move(opened).error();
        co_return Json(nullptr);
    });
}

}  // namespace

// Works on decoded characters, so a multi-byte one is kept or replaced whole. Replacing comes
// before trimming, so a leading tab becomes "_" and stays. For example, "../a:b.txt" turns into
// ".._a_b.txt", loses its leading dots and ends as "_a_b.txt".
std::string sanitize_file_name(std::string_view name)
{
    std::string replaced;
    replaced.reserve(name.size());
    for (std::size_t at = 0; at < name.size();) {
        text::Utf8Char c = text::decode_at(name, at);
        const char32_t v = c.value;
        // The v < 0x80 test must come before the cast: "Я" is U+042F, and cut to one byte it would
        // be 0x2F, the slash, so Cyrillic names would lose letters.
        const bool reserved = v < 0x20 || (v >= 0x7F && v <= 0x9F)
                              || (v < 0x80 && std::string_view("/\\:*?<>|\"").find(static_cast<char>(v)) != std::string_view::npos);
        if (reserved)
            replaced += '_';
        else
            text::append_utf8(replaced, v);
        at += c.length;
    }
    std::string_view left = text::trim(replaced);
    while (!left.empty() && left.front() == '.')
        left.remove_prefix(1);
    // Reached by names such as ".." or blanks alone. An empty name would make the target in
    // open_file the folder itself.
    if (left.empty())
        return "файл";
    return std::string(text::take_chars(left, file_name_max_chars));
}

Result<fs::path> private_files_folder()
{
    fs::path folder;
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (runtime_dir && *runtime_dir && fs::path(runtime_dir).is_absolute()) {
        folder = fs::path(runtime_dir) / "kavra-files";
    } else {
        std::error_code ec;
        fs::path temp = fs::temp_directory_path(ec);
        if (ec)
            temp = "/tmp";
        folder = temp / ("kavra-files-" + std::to_string(::getuid()));
    }
    const Error unsafe(ErrorCode::failed, "небезопасная папка для файлов: " + path_text(folder));
    // EEXIST is no failure, since the folder may be left from an earlier call; the tests below
    // decide whether it can be used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return Error(ErrorCode::io, system_text(errno));
    struct stat info {};
    // lstat and not stat: a symbolic link at this name is seen as a link and refused by the
    // directory test, even if it points to a folder of this user.
    if (::lstat(folder.c_str(), &info) != 0)
        return Error(ErrorCode::io, system_text(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return unsafe;
    // Comes after the type and owner tests, so only this user's real folder is changed. A mode of
    // 0755 has bits for others (0755 & 077 = 055) and is tightened to 0700; the folder is refused
    // only if that fails.
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return unsafe;
    return folder;
}

asio::awaitable<Result<void>> Api::download_site_file(host::App& app, std::string link, FileChunkSink sink) const
{
    auto request = site_file_request(app, site_, link);
    if (!request)
        co_return std::move(request).error();
    auto fetching = read_into_sink(*client_, std::move(*request), sink);
    // One limit covers the wait for the answer and the whole body. An empty `fetched` means that
    // it ran out; otherwise the fetch's own result is inside.
    auto limited = within_limit(std::move(fetching), app.timing().site_download_limit);
    auto fetched = co_await std::move(limited);
    if (!fetched)
        co_return Error(ErrorCode::timed_out, "сайт не ответил вовремя");
    co_return std::move(*fetched);
}

asio::awaitable<Result<void>> download_site_file_to(host::App& app, std::string link, fs::path target,
                                                   FileAccess access)
{
    auto api = app.try_state<Api>();
    if (!api)
        co_return Error(ErrorCode::failed, not_site_file_text);
    auto request = site_file_request(app, api->url(), link);
    if (!request)
        co_return std::move(request).error();
    // Shared with the pool's closures, so the target lives until the last of them is done with it.
    auto file = std::make_shared<SiteFileTarget>(std::move(target), access);
    auto fetching = read_into_file(app, *api->client(), std::move(*request), file);
    // The limit here also counts the time spent on file writes and the commit, since
    // read_into_file waits for them.
    auto limited = within_limit(std::move(fetching), app.timing().site_download_limit);
    auto fetched = co_await std::move(limited);
    // The outcome is kept aside so that closing runs after success, failure and timeout alike;
    // after a commit it finds no writer and changes nothing.
    Result<void> saved = fetched ? std::move(*fetched) : Result<void>(Error(ErrorCode::timed_out, "сайт не ответил вовремя"));
    // A failed download's temporary file goes on the pool too.
    std::function<Result<void>()> closing = [file] { file->close(); return Result<void>(); };
    auto running = run_blocking_result(app.runtime(), closing);
    (void)co_await std::move(running);
    co_return saved;
}

// save_file answers with the path written, or null when no file was chosen; open_file answers null
// on success.
void register_download_commands(host::Dispatcher& dispatcher)
{
    dispatcher.add_reply("save_file", save_file);
    dispatcher.add_reply("open_file", open_file);
}

}  // namespace kavra::site
