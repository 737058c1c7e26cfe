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

#include "app/app.hpp"
#include "app/call.hpp"
#include "app/dispatcher.hpp"
#include "app/windows.hpp"
#include "core/atomic_file.hpp"
#include "core/http/response.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"
#include "core/within_limit.hpp"
#include "llm/provider_http_client.hpp"
#include "llm/provider_redirect.hpp"
#include "platform/file_dialogs.hpp"
#include "platform/opener.hpp"
#include "site/api.hpp"
#include "site/session.hpp"
#include "workspace/files/link_opening.hpp"

namespace kavra::site {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::array<std::string_view, 5> site_file_prefixes = {"/s/", "/f/", "/p/", "/pz/", "/api/files/"};
constexpr std::size_t file_name_max_chars = 180;
// Chunks are gathered to this size before each write.
constexpr std::size_t download_write_bytes = std::size_t{1} << 20;

const char* not_site_file_text = "это не ссылка на файл сайта";

// A file being downloaded: chunks are gathered to `download_write_bytes` before each write
// through the atomic writer, which leaves the target untouched unless the whole body arrived.
class PartFile {
public:
    explicit PartFile(AtomicFileWriter writer)
        : writer_(std::move(writer))
    {
    }

    Result<void> append(std::string_view chunk)
    {
        buffer_.append(chunk);
        if (buffer_.size() < download_write_bytes)
            return {};
        return flush();
    }

    Result<void> commit()
    {
        if (auto flushed = flush(); !flushed)
            return flushed;
        return writer_.commit();
    }

private:
    Result<void> flush()
    {
        auto written = writer_.append(buffer_);
        buffer_.clear();
        return written;
    }

    AtomicFileWriter writer_;
    std::string buffer_;
};

// The site file address of `link`, or none when it is not one.
std::optional<Url> site_file_url(const Url& site, const std::string& link)
{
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

// The request and its redirects, then the body into `sink`.
asio::awaitable<Result<void>> fetch_site_file(const llm::HttpClient& client, llm::RedirectRequest request,
                                              const Api::FileChunkSink& sink)
{
    auto executor = co_await asio::this_coro::executor;
    http::Exchange exchange;
    long status = 0;
    for (int followed = 0;; ++followed) {
        auto started = client.start(request, executor);
        if (!started)
            co_return Error(ErrorCode::failed, site_network_error(http::Failure{.cause = started.error().message}));
        exchange = std::move(*started);
        auto reading = exchange.next();
        http::BodyEvent event = co_await std::move(reading);
        if (auto* failure = std::get_if<http::Failure>(&event))
            co_return Error(failure->timeout ? ErrorCode::timed_out : ErrorCode::failed, site_network_error(*failure));
        auto* head = std::get_if<http::ResponseHead>(&event);
        if (!head)
            co_return Error(ErrorCode::failed, site_network_error(http::Failure{.cause = "no response head"}));
        const std::string* location = head->find("location");
        if (!llm::is_redirect_status(head->status) || !location) {
            status = head->status;
            break;
        }
        // Site files may be served from storage elsewhere: followed, the cookie dropped on
        // another origin and https never left for http.
        auto next = llm::follow_redirect(request, head->status, *location, followed);
        if (!next)
            co_return std::move(next).error();
        request = std::move(*next);
    }
    if (status == 404)
        co_return Error(ErrorCode::not_found, "файл удалён");
    if (status < 200 || status > 299)
        co_return Error(ErrorCode::failed, "ошибка " + std::to_string(status));
    for (;;) {
        auto reading = exchange.next();
        http::BodyEvent event = co_await std::move(reading);
        if (auto* chunk = std::get_if<std::string>(&event)) {
            auto taken = sink(*chunk);
            if (!taken)
                co_return std::move(taken).error();
            if (!*taken)
                co_return Result<void>();
            continue;
        }
        if (auto* failure = std::get_if<http::Failure>(&event))
            co_return Error(failure->timeout ? ErrorCode::timed_out : ErrorCode::failed, site_network_error(*failure));
        co_return Result<void>();
    }
}

std::shared_ptr<platform::FileDialogs> desktop_dialogs(app::App& app)
{
    auto desktop = app.try_state<app::Desktop>();
    return desktop ? desktop->facilities.dialogs : nullptr;
}

std::string path_text(const fs::path& path) { return text::to_valid_utf8(path.string()); }

// The site file of `save_file` and `open_file`: its address and the name it is offered under.
struct FileLink {
    std::string url;
    std::string name;
};

Result<std::shared_ptr<const FileLink>> file_link_args(app::Call& call)
{
    auto url = call.arg<std::string>("url");
    if (!url)
        return std::move(url).error();
    auto name = call.arg<std::string>("name");
    if (!name)
        return std::move(name).error();
    return std::make_shared<const FileLink>(FileLink{std::move(*url), std::move(*name)});
}

Result<app::ReplyTask> save_file(app::Call& call)
{
    auto args = file_link_args(call);
    if (!args)
        return std::move(args).error();
    app::App* app = &call.app();
    return app::ReplyTask([app, args = std::move(*args)]() -> asio::awaitable<Result<Json>> {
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
            if (saved.error().code == ErrorCode::io)
                co_return Error(ErrorCode::io, "не удалось записать файл: " + saved.error().message);
            co_return std::move(saved).error();
        }
        co_return Json(path_text(target));
    });
}

Result<app::ReplyTask> open_file(app::Call& call)
{
    auto args = file_link_args(call);
    if (!args)
        return std::move(args).error();
    app::App* app = &call.app();
    return app::ReplyTask([app, args = std::move(*args)]() -> asio::awaitable<Result<Json>> {
        std::function<Result<fs::path>()> preparing = [] { return private_files_folder(); };
        auto making = run_blocking_result(app->runtime(), preparing);
        auto folder = co_await std::move(making);
        if (!folder)
            co_return std::move(folder).error();
        const fs::path target = *folder / sanitize_file_name(args->name);
        auto downloading = download_site_file_to(*app, args->url, target, FileAccess::owner_only);
        auto saved = co_await std::move(downloading);
        if (!saved)
            co_return std::move(saved).error();
        auto desktop = app->try_state<app::Desktop>();
        auto opener = desktop ? desktop->facilities.opener : nullptr;
        if (!opener)
            co_return Error(ErrorCode::failed, "нет программы для открытия адресов");
        // A downloaded program is never started: the file manager only shows it.
        std::function<Result<void>()> opening = [opener, target]() -> Result<void> {
            if (workspace::files::choose_link_action(target) == "revealed")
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

std::string sanitize_file_name(std::string_view name)
{
    std::string replaced;
    replaced.reserve(name.size());
    for (std::size_t at = 0; at < name.size();) {
        text::Utf8Char c = text::decode_at(name, at);
        const char32_t v = c.value;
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
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return Error(ErrorCode::io, system_text(errno));
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        return Error(ErrorCode::io, system_text(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return unsafe;
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return unsafe;
    return folder;
}

asio::awaitable<Result<void>> Api::download_site_file(app::App& app, std::string link, FileChunkSink sink) const
{
    auto url = site_file_url(site_, link);
    if (!url)
        co_return Error(ErrorCode::invalid_argument, not_site_file_text);
    auto session = app.try_state<Session>();
    std::optional<std::string> token = session ? session->token() : std::nullopt;
    // Only the cookie: a site file needs no other header of the site's requests.
    llm::HeaderMap headers;
    if (token) {
        std::string cookie = "oxq_session=" + *token;
        if (llm::is_valid_header_value(cookie))
            headers.set("Cookie", llm::HeaderValue{std::move(cookie), true});
    }
    llm::RedirectRequest request{.method = "GET", .url = std::move(*url), .headers = std::move(headers), .body = {}};

    auto fetching = fetch_site_file(*client_, std::move(request), sink);
    auto limited = within_limit(std::move(fetching), app.timing().site_download_limit);
    auto fetched = co_await std::move(limited);
    if (!fetched)
        co_return Error(ErrorCode::timed_out, "сайт не ответил вовремя");
    co_return std::move(*fetched);
}

asio::awaitable<Result<void>> download_site_file_to(app::App& app, std::string link, fs::path target,
                                                   FileAccess access)
{
    auto api = app.try_state<Api>();
    if (!api)
        co_return Error(ErrorCode::failed, not_site_file_text);
    // The file is created with the first chunk, so a refused download leaves nothing at all.
    auto part = std::make_shared<std::optional<PartFile>>();
    auto create_part = [part, target, access]() -> Result<void> {
        auto writer = AtomicFileWriter::create(target, AtomicWriteOptions{.access = access});
        if (!writer)
            return std::move(writer).error();
        part->emplace(std::move(*writer));
        return {};
    };
    Api::FileChunkSink sink = [part, create_part](std::string_view chunk) -> Result<bool> {
        if (!*part) {
            if (auto created = create_part(); !created)
                return std::move(created).error();
        }
        auto appended = (*part)->append(chunk);
        if (!appended)
            return std::move(appended).error();
        return true;
    };
    auto downloading = api->download_site_file(app, std::move(link), std::move(sink));
    auto downloaded = co_await std::move(downloading);
    if (!downloaded)
        co_return downloaded;
    if (!*part) {
        // An empty file sends no chunk at all.
        if (auto created = create_part(); !created)
            co_return std::move(created).error();
    }
    co_return (*part)->commit();
}

void register_download_commands(app::Dispatcher& dispatcher)
{
    dispatcher.add_reply("save_file", save_file);
    dispatcher.add_reply("open_file", open_file);
}

}  // namespace kavra::site
