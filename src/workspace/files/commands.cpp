/*
 * Serves the files panel's commands: listing, searching, viewing and opening files, on this
 * machine or on a remote one. The handlers are coroutines that check their arguments first, then
 * test whether the path parses as a remote URI to choose between the two sides. Work that can
 * block goes to the runtime's pool through run_blocking_result while the handler is suspended.
 * Jobs passed by std::ref use the handler's own locals, so the handler must not finish before they
 * do. Registration at the end ties the handlers to their command names.
 */
#include "workspace/files/commands.hpp"

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>

#include "host/app.hpp"
#include "host/call.hpp"
#include "host/dispatcher.hpp"
#include "host/desktop.hpp"
#include "core/runtime.hpp"
#include "core/within_limit.hpp"
#include "platform/opener.hpp"
#include "workspace/files/detached_editor.hpp"
#include "workspace/files/editors.hpp"
#include "workspace/files/file_search.hpp"
#include "workspace/files/file_view.hpp"
#include "workspace/files/folder_listing.hpp"
#include "workspace/files/link_opening.hpp"
#include "workspace/remote/remote_target.hpp"
#include "workspace/remote/single_flight.hpp"

namespace kavra::workspace::files {

namespace fs = std::filesystem;
using host::Call;

namespace {

constexpr std::string_view no_opener_text = "нет программы для открытия адресов";

std::chrono::milliseconds remote_read_limit(Call& call)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(call.app().timing().remote_panel_read_limit);
}

// A single instance shared by all remote listings, created on first use; C++ makes that
// initialisation thread-safe. A separate object for each call would have nothing to share between
// simultaneous requests.
SingleFlight& listing_flights()
{
    static SingleFlight flights;
    return flights;
}

// Null both when the app has no desktop state and when the desktop has no opener, so callers must
// test the result before using it.
std::shared_ptr<platform::Opener> desktop_opener(Call& call)
{
    auto desktop = call.app().try_state<host::Desktop>();
    return desktop ? desktop->facilities.opener : nullptr;
}

// Passes an error through untouched and converts only a present value, so handlers can return a
// library result in one step.
template<typename T>
Result<Json> ordered(Result<T> value, OrderedJson (*to_json)(const T&))
{
    if (!value)
        return std::move(value).error();
    return host::ordered_result(to_json(*value));
}

OrderedJson paths_json(const std::vector<std::string>& paths)
{
    return OrderedJson(paths);
}

asio::awaitable<Result<Json>> fs_list(Call& call)
{
    auto path = call.arg<std::string>("path");
    if (!path)
        co_return std::move(path).error();
    auto remote = parse_remote_uri(*path);
    auto limit = remote_read_limit(call);
    // Captures the coroutine's locals by reference, and std::ref below hands over the lambda
    // itself without a copy. Both live in the coroutine frame, which stays in place while the
    // co_await is pending.
    auto work = [&]() -> Result<Json> {
        if (remote)
            return ordered(list_dir_remote(*remote, limit, listing_flights()), file_entries_json);
        return ordered(list_dir_local(*path), file_entries_json);
    };
    co_return co_await run_blocking_result(call.app().runtime(), std::ref(work));
}

// Limits placed in the app's state take precedence over the built-in find_max_walked. They apply
// to the local walks; the remote searches are given a time limit instead.
std::size_t search_max_walked(Call& call)
{
    auto limits = call.app().try_state<FileSearchLimits>();
    return limits ? limits->max_walked : find_max_walked;
}

// Waits until the awaiting call is cancelled, then tells the walk to stop.
asio::awaitable<void> stop_when_cancelled(asio::steady_timer& never, std::atomic<bool>& stop)
{
    (void)co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    // as_tuple makes the cancelled wait return its error as a value. With a plain use_awaitable it
    // would throw, and this store would be skipped.
    stop = true;
}

asio::awaitable<Result<Json>> fs_find(Call& call)
{
    auto root = call.arg<std::string>("root");
    if (!root)
        co_return std::move(root).error();
    auto query = call.arg<std::string>("query");
    if (!query)
        co_return std::move(query).error();
    auto limit_arg = call.optional_arg<std::uint64_t>("limit");
    if (!limit_arg)
        co_return std::move(limit_arg).error();
    // Leaving out "limit" is allowed: the check above fails only on a bad value, and an absent one
    // reaches effective_find_limit as an empty optional.
    const std::size_t limit = effective_find_limit(*limit_arg);
    auto remote = parse_remote_uri(*root);
    auto time_limit = remote_read_limit(call);
    const std::size_t max_walked = search_max_walked(call);
    auto work = [&]() -> Result<Json> {
        if (remote)
            return ordered(find_files_remote(*remote, *query, limit, time_limit), paths_json);
        return host::ordered_result(paths_json(find_files_local(*root, *query, limit, max_walked)));
    };
    co_return co_await run_blocking_result(call.app().runtime(), std::ref(work));
}

asio::awaitable<Result<Json>> fs_grep(Call& call)
{
    auto root = call.arg<std::string>("root");
    if (!root)
        co_return std::move(root).error();
    auto query = call.arg<std::string>("query");
    if (!query)
        co_return std::move(query).error();
    auto remote = parse_remote_uri(*root);
    auto time_limit = remote_read_limit(call);
    const std::size_t max_walked = search_max_walked(call);
    // Atomic because the watcher sets it while the walk reads it on a pool thread. Only the local
    // walk receives it; a remote grep is bounded by `time_limit`.
    std::atomic<bool> stop{false};
    auto work = [&]() -> Result<Json> {
        if (remote)
            return ordered(grep_remote(*remote, *query, time_limit), grep_hits_json);
        return host::ordered_result(grep_hits_json(grep_local(*root, *query, max_walked, &stop)));
    };
    // A running job cannot be interrupted: a cancel of the call sets the flag the walk checks at
    // every entry, so the pool thread is free after one more file, not after the whole tree.
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    auto walking = run_blocking_result(call.app().runtime(), std::ref(work));
    auto watching = stop_when_cancelled(never, stop);
    // The order of the two arguments fixes the indexes used below: 0 is the walk's result, 1 means
    // the watcher ended first. The timer is set to the latest possible time, so the watcher does
    // not end by expiry but by cancellation.
    auto race = first_of(std::move(walking), std::move(watching));
    auto ended = co_await std::move(race);
    // A walk that ended as the call was cancelled still gives its result; the cancel wins.
    auto state = co_await asio::this_coro::cancellation_state;
    if (ended.index() == 1 || state.cancelled() != asio::cancellation_type::none)
        co_return Error(ErrorCode::cancelled, "поиск отменён");
    // Index 1 has already returned above, so the walk's alternative is the one held here.
    co_return std::move(std::get<0>(ended));
}


// Works in three stages: fetch the bytes on the pool, ask the documents service for text if the
// file is a document, then build the view on the pool again. Only a failed fetch is returned as an
// error before the view is built.
asio::awaitable<Result<Json>> fs_read(Call& call, const DocumentText& document_text)
{
    auto path = call.arg<std::string>("path");
    if (!path)
        co_return std::move(path).error();
    auto remote = parse_remote_uri(*path);
    auto limit = remote_read_limit(call);
    auto fetch = [&]() -> Result<FetchedFile> {
        if (remote)
            return read_file_remote(*remote, limit);
        return read_file_local(*path);
    };
    auto fetched = co_await run_blocking_result(call.app().runtime(), std::ref(fetch));
    if (!fetched)
        co_return std::move(fetched).error();
    // Something that is not a regular file still gets a successful answer, a view saying it is not
    // text, and its content is never touched.
    if (!fetched->regular)
        co_return host::ordered_result(file_view_json(not_text_view(*path, fetched->size)));

    // A document's text comes from the documents service; its failure only means the next
    // rule decides.
    std::optional<ExtractedText> extracted;
    // The content is optional and is dereferenced just below, so it is tested first. The service
    // receives a copy of the bytes, because build_file_view still needs the original afterwards.
    if (fetched->content && viewer_document_kind(fetched->name, fetched->size)) {
        auto extracting = document_text(call.app(), fs::path(fetched->name), *fetched->content);
        extracted = co_await std::move(extracting);
    }
    auto build = [&]() -> Result<Json> {
        return host::ordered_result(file_view_json(build_file_view(
            fetched->name, *path, fetched->size, fetched->content, extracted ? &*extracted : nullptr)));
    };
    co_return co_await run_blocking_result(call.app().runtime(), std::ref(build));
}

asio::awaitable<Result<Json>> editors_list(Call& call)
{
    auto work = []() -> Result<Json> { return host::ordered_result(editors_json(installed_editors())); };
    co_return co_await run_blocking_result(call.app().runtime(), work);
}

// A remote path is turned into an address for the desktop to open, while a local one starts the
// editor's program directly. Either way success is a null result.
asio::awaitable<Result<Json>> open_in(Call& call)
{
    auto editor = call.arg<std::string>("editor");
    if (!editor)
        co_return std::move(editor).error();
    auto path = call.arg<std::string>("path");
    if (!path)
        co_return std::move(path).error();
    if (parse_remote_uri(*path)) {
        auto url = remote_editor_url(*editor, *path);
        if (!url)
            co_return std::move(url).error();
        auto opening = host::open_address(call.app(), std::move(*url));
        auto opened = co_await std::move(opening);
        if (!opened)
            co_return std::move(opened).error();
        co_return Json(nullptr);
    }
    auto executor = call.app().runtime().executor();
    auto work = [&]() -> Result<Json> {
        // The list is read anew for each request, and the program to start comes from the matching
        // entry: the request supplies only an id.
        auto editors = installed_editors();
        auto found = std::find_if(editors.begin(), editors.end(), [&](const Editor& e) { return e.id == *editor; });
        if (found == editors.end())
            return Error("этот редактор не найден");
        // Checked before the start so that a missing file gives a clear error here and not an
        // editor opened on nothing. stat follows links, so a dangling link counts as missing,
        // while a folder passes.
        struct stat st {};
        if (::stat(path->c_str(), &st) != 0)
            return Error(*path + " не найден");
        // Absolute, so a name that begins with "-" never reads as an option of the editor.
        std::error_code ec;
        fs::path absolute = fs::absolute(*path, ec);
        if (ec)
            return Error(*path + " не найден");
        // Normalising works on the text alone: "/a/b/../c.txt" becomes "/a/c.txt" without
        // consulting links. Success means the program was started; its exit is watched separately
        // and not awaited here.
        auto started = start_detached(executor, found->program, {absolute.lexically_normal().string()});
        if (!started)
            return Error("не удалось открыть в " + found->name + ": " + started.error().message);
        return Json(nullptr);
    };
    co_return co_await run_blocking_result(call.app().runtime(), std::ref(work));
}

// The opener waits for desktop services (a session bus, a file manager that may never answer),
// so it runs on the blocking pool: the window's thread, where these commands used to run, must
// never wait for them.
asio::awaitable<Result<Json>> fs_open(Call& call)
{
    auto path = call.arg<std::string>("path");
    if (!path)
        co_return std::move(path).error();
    if (parse_remote_uri(*path))
        co_return Error("файл на сервере — откройте его в терминале проекта");
    auto opener = desktop_opener(call);
    if (!opener)
        co_return Error(std::string(no_opener_text));
    std::error_code ec;
    fs::path absolute = fs::absolute(*path, ec);
    // A relative path is resolved against this program's working directory. If that fails, the
    // path is used as it was given and the opener decides.
    const std::string uri = file_uri(ec ? fs::path(*path) : absolute);
    // Holds its own copies of the opener pointer and the URI, so the job depends on nothing in the
    // coroutine frame.
    std::function<Result<Json>()> opening = [opener, uri]() -> Result<Json> {
        auto opened = opener->open_uri(uri);
        if (!opened)
            return std::move(opened).error();
        return Json(nullptr);
    };
    auto running = run_blocking_result(call.app().runtime(), opening);
    co_return co_await std::move(running);
}

asio::awaitable<Result<Json>> fs_reveal(Call& call)
{
    auto path = call.arg<std::string>("path");
    if (!path)
        co_return std::move(path).error();
    if (parse_remote_uri(*path))
        co_return Error("папка на сервере — в файловом менеджере её не показать");
    auto opener = desktop_opener(call);
    if (!opener)
        co_return Error(std::string(no_opener_text));
    std::error_code ec;
    fs::path absolute = fs::absolute(*path, ec);
    // The reveal call takes a plain path, where fs_open passes a file URI.
    const std::string shown_path = ec ? *path : absolute.string();
    std::function<Result<Json>()> revealing = [opener, shown_path]() -> Result<Json> {
        auto shown = opener->reveal(shown_path);
        if (!shown)
            return std::move(shown).error();
        return Json(nullptr);
    };
    auto running = run_blocking_result(call.app().runtime(), revealing);
    co_return co_await std::move(running);
}

asio::awaitable<Result<Json>> open_link_command(Call& call)
{
    auto href = call.arg<std::string>("href");
    if (!href)
        co_return std::move(href).error();
    auto cwd = call.optional_arg<std::string>("cwd");
    if (!cwd)
        co_return std::move(cwd).error();
    auto opener = desktop_opener(call);
    // The opener may be null here, unlike in fs_open and fs_reveal. Its absence becomes an error
    // only if open_link calls one of the handlers, so a link that needs neither can still succeed.
    std::function<Result<Json>()> opening = [opener, href = std::move(*href), cwd = std::move(*cwd)]() -> Result<Json> {
        LinkHandlers handlers;
        // The handlers refer to the enclosing job's captures and are used only during the
        // open_link call below, so they must not be stored beyond it.
        handlers.open_uri = [&](const std::string& uri) -> Result<void> {
            if (!opener)
                return Error(std::string(no_opener_text));
            return opener->open_uri(uri);
        };
        handlers.reveal = [&](const std::string& local) -> Result<void> {
            if (!opener)
                return Error(std::string(no_opener_text));
            return opener->reveal(local);
        };
        return ordered(open_link(href, cwd, handlers), link_action_json);
    };
    auto running = run_blocking_result(call.app().runtime(), opening);
    co_return co_await std::move(running);
}

}  // namespace

void register_files_commands(host::Dispatcher& dispatcher, DocumentText document_text)
{
    dispatcher.add_async("fs_list", fs_list);
    dispatcher.add_async("fs_find", fs_find);
    dispatcher.add_async("fs_grep", fs_grep);
    // The lambda owns the service function, and fs_read takes it by reference across its
    // suspensions. The registered lambda therefore has to stay alive until calls in progress have
    // finished.
    dispatcher.add_async("fs_read", [document_text = std::move(document_text)](Call& call) {
        return fs_read(call, document_text);
    });
    dispatcher.add_async("editors_list", editors_list);
    dispatcher.add_async("open_in", open_in);
    dispatcher.add_async("fs_open", fs_open);
    dispatcher.add_async("fs_reveal", fs_reveal);
    dispatcher.add_async("open_link", open_link_command);
}

}  // namespace kavra::workspace::files
