/*
 * Chooses where a web view download is saved, tracks it while it runs, tells the user how it
 * ended, and serves two desktop commands. A download first passes through `requested`, which picks
 * a path and records it under the download's key; `finished` later takes that record out and
 * builds the notice from it. The shared `Downloads` table lets the free-name search count a path
 * promised to a running download as taken before its file exists. The handler looks up program
 * state and desktop services at each use and carries on without those that are absent.
 */
#include "site/webview_downloads.hpp"


#include <sys/stat.h>

#include <array>
#include <system_error>
#include <utility>
#include <vector>

#include "host/app.hpp"
#include "host/call.hpp"
#include "host/dispatcher.hpp"
#include "host/desktop.hpp"
#include "core/home.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "core/url_encoding.hpp"
#include "platform/file_dialogs.hpp"
#include "platform/notifier.hpp"
#include "platform/opener.hpp"
#include "workspace/files/detached_editor.hpp"
#include "workspace/files/link_opening.hpp"

namespace kavra::site {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Bounds the search in `free_download_path`, so a crowded folder costs a limited number of file
// system checks.
constexpr int last_numbered_name = 9999;

// Uses lstat rather than stat so that a dangling link counts as something present. Every lstat
// failure reads as "nothing there", including a folder that does not exist yet.
bool nothing_at(const fs::path& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) != 0;
}

// Empty when the program has no desktop state or no dialogs service, as well as when the service
// knows no such folder; `requested` then falls back to the temporary folder.
std::optional<fs::path> downloads_folder(host::App& app)
{
    auto desktop = app.try_state<host::Desktop>();
    if (!desktop || !desktop->facilities.dialogs)
        return std::nullopt;
    return desktop->facilities.dialogs->known_folder(platform::KnownFolder::downloads);
}

// The error_code overload keeps a bad temporary folder setting from throwing into the web view's
// callback; "/tmp" stands in then.
fs::path temporary_folder()
{
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : temp;
}

// Holds the program by reference, so the `App` must outlive every handler made from it.
class WebviewDownloads final : public platform::DownloadHandler {
public:
    explicit WebviewDownloads(host::App& app) : app_(app) {}

    std::string requested(platform::DownloadKey key, const std::string& url, const std::string& proposed) override
    {
        fs::path destination;
        // A full path from the web view is taken as it stands, with no search for a free name. A
        // relative or empty proposal is dropped, and the name comes from the address instead.
        if (!proposed.empty() && fs::path(proposed).is_absolute()) {
            destination = proposed;
        } else {
            fs::path folder = downloads_folder(app_).value_or(temporary_folder());
            auto registry = app_.try_state<Downloads>();
            destination = free_download_path(folder, file_name_from_url(url), [&](const fs::path& path) {
                return registry && registry->destination_taken(path);
            });
        }
        // Recorded before the path is returned, so the next request already sees this destination
        // as taken.
        if (auto registry = app_.try_state<Downloads>())
            registry->insert(key, Downloads::Entry{url, destination});
        return destination.string();
    }

    void finished(platform::DownloadKey key, const std::string& url, const std::string& path, bool succeeded) override
    {
        std::optional<Downloads::Entry> entry;
        // The entry is removed on success and failure alike; otherwise its destination would stay
        // taken and the table would never become empty.
        if (auto registry = app_.try_state<Downloads>())
            entry = registry->remove(key);
        // The path reported at the end wins over the recorded one; with neither, only the address
        // is left to name the file.
        std::optional<fs::path> saved;
        if (!path.empty())
            saved = fs::path(path);
        else if (entry)
            saved = entry->destination;
        // File names on Linux can hold any bytes, so they are made valid UTF-8 before they enter
        // the notice text.
        std::string name = saved ? text::to_valid_utf8(saved->filename().string()) : std::string();
        if (name.empty())
            name = file_name_from_url(url);

        platform::Toast toast;
        if (succeeded) {
            const fs::path parent = saved ? saved->parent_path() : fs::path();
            auto downloads = downloads_folder(app_);
            std::string where;
            // Both paths are normalised as text, so "/home/u/./Downloads" matches
            // "/home/u/Downloads"; links are not resolved.
            if (parent.empty() || (downloads && fs::path(*downloads).lexically_normal() == parent.lexically_normal()))
                where = "в папке «Загрузки»";
            else
                where = "в папке " + text::to_valid_utf8(parent.string());
            toast.title = "Файл сохранён";
            toast.body = "«" + name + "» — " + where;
        } else {
            toast.title = "Файл не скачан";
            toast.body = "«" + name + "»: попробуйте ещё раз";
        }
        auto desktop = app_.try_state<host::Desktop>();
        auto notifier = desktop ? desktop->facilities.notifier : nullptr;
        if (!notifier)
            return;
        notifier->show(toast);
    }

private:
    host::App& app_;
};

// The screen-area tools tried in turn, each with its arguments for "select an area, copy it".
struct CaptureTool {
    const char* program;
    std::vector<std::string> args;
};

// Order is preference: the first tool that is installed gets started.
const std::array<CaptureTool, 4>& capture_tools()
{
    static const std::array<CaptureTool, 4> tools = {{
        {"gnome-screenshot", {"-a", "-c"}},
        {"spectacle", {"-r", "-b", "-c"}},
        {"flameshot", {"gui"}},
        {"xfce4-screenshooter", {"-r", "-c"}},
    }};
    return tools;
}

// Starts the first installed tool in a session of its own and returns once it runs; it is
// reaped when it ends.
Result<void> start_capture_tool(const asio::any_io_executor& executor)
{
    for (const CaptureTool& tool : capture_tools()) {
        auto started = workspace::files::start_detached(executor, tool.program, tool.args);
        // Only "not found" moves on to the next tool. Any other failure ends the search and is
        // returned, since that tool exists but could not start.
        if (!started && started.error().code == ErrorCode::not_found)
            continue;
        return started;
    }
    return Error(ErrorCode::not_found,
                 "не найден инструмент для снимка области экрана: установите gnome-screenshot, Spectacle или Flameshot");
}

// Starting a program may block, so it runs through `run_blocking_result` while the coroutine
// waits. The null reply means a tool has started, not that the user has finished selecting an
// area.
Result<host::ReplyTask> capture_screen(host::Call& call)
{
    host::App* app = &call.app();
    return host::ReplyTask([app]() -> asio::awaitable<Result<Json>> {
        auto executor = app->runtime().executor();
        std::function<Result<void>()> starting = [executor]() { return start_capture_tool(executor); };
        auto running = run_blocking_result(app->runtime(), starting);
        auto started = co_await std::move(running);
        if (!started)
            co_return std::move(started).error();
        co_return Json(nullptr);
    });
}

Result<Json> open_data_dir(host::Call& call)
{
    auto home = call.app().try_state<KavraHome>();
    if (!home)
        return Error(ErrorCode::failed, "папка программы не найдена");
    // The folder is created first so that the opener has something to show even before the program
    // has stored anything.
    if (auto created = create_home_dir(home->dir); !created)
        return std::move(created).error();
    auto desktop = call.app().try_state<host::Desktop>();
    auto opener = desktop ? desktop->facilities.opener : nullptr;
    if (!opener)
        return Error(ErrorCode::failed, "нет программы для открытия адресов");
    if (auto opened = opener->open_uri(workspace::files::file_uri(home->dir)); !opened)
        return std::move(opened).error();
    return Json(nullptr);
}

}  // namespace

// A key that is already present has its entry replaced.
void Downloads::insert(platform::DownloadKey key, Entry entry)
{
    std::lock_guard held(mutex_);
    entries_[key] = std::move(entry);
}

// Lookup and erase happen under one lock, so of two calls with the same key only one gets the
// entry.
std::optional<Downloads::Entry> Downloads::remove(platform::DownloadKey key)
{
    std::lock_guard held(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end())
        return std::nullopt;
    Entry entry = std::move(found->second);
    entries_.erase(found);
    return entry;
}

bool Downloads::empty() const
{
    std::lock_guard held(mutex_);
    return entries_.empty();
}

std::size_t Downloads::count() const
{
    std::lock_guard held(mutex_);
    return entries_.size();
}

// Compares paths as written, without normalising them, so callers should build them the same way
// as the recorded destinations.
bool Downloads::destination_taken(const fs::path& path) const
{
    std::lock_guard held(mutex_);
    for (const auto& [key, entry] : entries_) {
        if (entry.destination == path)
            return true;
    }
    return false;
}

std::string file_name_from_url(std::string_view url)
{
    const std::string fallback = "файл";
    auto parsed = Url::parse(url);
    if (!parsed || parsed->scheme() == "blob" || parsed->has_opaque_path())
        return fallback;
    const std::string path = parsed->pathname();
    // Without a slash, rfind gives npos and adding 1 wraps to 0, which keeps the whole path.
    const std::string segment = path.substr(path.rfind('/') + 1);
    if (segment.empty())
        return fallback;
    // Decoding comes after the split, so an encoded slash stays within the name: "/x/a%2Fb.txt"
    // gives "a/b.txt" here and "a_b.txt" after the loop below. The dot check must also follow
    // decoding to catch "%2E%2E".
    const std::string decoded = text::to_valid_utf8(percent_decode(segment));
    if (decoded == "." || decoded == "..")
        return fallback;
    std::string name;
    for (std::size_t at = 0; at < decoded.size();) {
        text::Utf8Char c = text::decode_at(decoded, at);
        const char32_t v = c.value;
        if (v == '/' || v == '\\' || v < 0x20 || (v >= 0x7F && v <= 0x9F))
            name += '_';
        else
            name.append(decoded, at, c.length);
        at += c.length;
    }
    return name;
}

fs::path free_download_path(const fs::path& folder, const std::string& name,
                            const std::function<bool(const fs::path&)>& taken)
{
    const fs::path first = folder / name;
    auto is_free = [&](const fs::path& path) { return nothing_at(path) && !(taken && taken(path)); };
    if (is_free(first))
        return first;
    const auto dot = name.rfind('.');
    // "a.tar.gz" splits into "a.tar" and ".gz", giving "a.tar (2).gz"; ".bashrc" has its only dot
    // in front, so it becomes ".bashrc (2)".
    const bool split = dot != std::string::npos && dot != 0;
    const std::string stem = split ? name.substr(0, dot) : name;
    const std::string extension = split ? name.substr(dot) : std::string();
    for (int i = 2; i <= last_numbered_name; ++i) {
        fs::path candidate = folder / (stem + " (" + std::to_string(i) + ")" + extension);
        if (is_free(candidate))
            return candidate;
    }
    return first;
}

std::shared_ptr<platform::DownloadHandler> make_webview_downloads(host::App& app)
{
    return std::make_shared<WebviewDownloads>(app);
}

// `capture_screen` is added as a reply command because it finishes in a coroutine; `open_data_dir`
// returns its result directly.
void register_desktop_helper_commands(host::Dispatcher& dispatcher)
{
    dispatcher.add_reply("capture_screen", capture_screen);
    dispatcher.add_sync("open_data_dir", open_data_dir);
}

}  // namespace kavra::site
