/*
 * Answers three commands with the desktop's file dialogs. Each handler takes what it needs from
 * the call at once and gives back a reply task. The task goes through ask_dialog, which hands the
 * blocking dialog to the pool and brings the choice back, and then answers with a list of paths,
 * with one path, or with the path of a file it has written on the pool. The dialogs are looked up
 * in the application's state on each use.
 */
#include "site/dialogs.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/app.hpp"
#include "host/call.hpp"
#include "host/dispatcher.hpp"
#include "host/desktop.hpp"
#include "core/atomic_file.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "platform/file_dialogs.hpp"
#include "site/downloads.hpp"

namespace kavra::site {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using DialogChoice = std::vector<std::optional<fs::path>>;

std::shared_ptr<platform::FileDialogs> dialogs_of(host::App& app)
{
    auto desktop = app.try_state<host::Desktop>();
    return desktop ? desktop->facilities.dialogs : nullptr;
}

// Shows the dialog and waits for the choice on the blocking pool; no dialogs (no desktop)
// count as a cancel.
asio::awaitable<Result<DialogChoice>> ask_dialog(host::App& app, platform::FileDialog dialog)
{
    auto dialogs = dialogs_of(app);
    if (!dialogs)
        co_return DialogChoice{};
    // The closure owns a share of the dialogs and its own copy of the request, so the pool thread
    // does not depend on this coroutine's frame.
    std::function<Result<DialogChoice>()> asking = [dialogs, dialog]() -> Result<DialogChoice> {
        return dialogs->run(dialog);
    };
    auto waiting = run_blocking_result(app.runtime(), asking);
    co_return co_await std::move(waiting);
}

std::optional<fs::path> known_folder(host::App& app, platform::KnownFolder folder)
{
    auto dialogs = dialogs_of(app);
    return dialogs ? dialogs->known_folder(folder) : std::nullopt;
}

// Path bytes need not be valid UTF-8, but JSON text must be. A name with invalid bytes therefore
// comes back altered and may not name the same file again.
std::string dialog_path_text(const fs::path& path) { return text::to_valid_utf8(path.string()); }

Result<host::ReplyTask> pick_files(host::Call& call)
{
    // The task captures the application, not the call, so it does not need the call once the
    // handler has returned. The application must outlive the task.
    host::App* app = &call.app();
    return host::ReplyTask([app]() -> asio::awaitable<Result<Json>> {
        auto asking = ask_dialog(*app, platform::FileDialog{.kind = platform::FileDialog::Kind::open_files,
                                                            .title = "Прикрепить файлы"});
        auto chosen = co_await std::move(asking);
        if (!chosen)
            co_return std::move(chosen).error();
        Json paths = Json::array();
        // Entries without a path are skipped, so a list with no entries and one with only empty
        // entries both answer with an empty array.
        for (const auto& path : *chosen) {
            if (path)
                paths.push_back(dialog_path_text(*path));
        }
        co_return paths;
    });
}

Result<host::ReplyTask> pick_folder(host::Call& call)
{
    host::App* app = &call.app();
    return host::ReplyTask([app]() -> asio::awaitable<Result<Json>> {
        auto asking = ask_dialog(*app, platform::FileDialog{.kind = platform::FileDialog::Kind::choose_folder,
                                                            .title = "Папка проекта"});
        auto chosen = co_await std::move(asking);
        if (!chosen)
            co_return std::move(chosen).error();
        // The emptiness test must come first: front() on an empty vector is undefined, and
        // ask_dialog gives an empty vector when there is no desktop.
        if (chosen->empty() || !chosen->front())
            co_return Json(nullptr);
        co_return Json(dialog_path_text(*chosen->front()));
    });
}

Result<host::ReplyTask> save_text(host::Call& call)
{
    auto name = call.arg<std::string>("name");
    if (!name)
        return std::move(name).error();
    auto text = call.arg<std::string>("text");
    if (!text)
        return std::move(text).error();
    host::App* app = &call.app();
    // Shared so that copying the closures copies a pointer and not the whole text, and so that
    // both strings stay alive while the pool writes.
    auto args = std::make_shared<std::pair<std::string, std::string>>(std::move(*name), std::move(*text));
    return host::ReplyTask([app, args]() -> asio::awaitable<Result<Json>> {
        platform::FileDialog dialog{.kind = platform::FileDialog::Kind::save_file,
                                    .title = "Сохранить чат",
                                    .proposed_name = sanitize_file_name(args->first),
                                    .start_folder = known_folder(*app, platform::KnownFolder::documents),
                                    .filter = std::pair<std::string, std::string>("Markdown", "*.md")};
        auto asking = ask_dialog(*app, std::move(dialog));
        auto chosen = co_await std::move(asking);
        if (!chosen)
            co_return std::move(chosen).error();
        if (chosen->empty() || !chosen->front())
            co_return Json(nullptr);
        const fs::path target = *chosen->front();
        // The text as its UTF-8 bytes, no byte-order mark; a link at the chosen name is
        // written through, as a save over a user's file is.
        std::function<Result<void>()> writing = [target, args]() {
            return write_file_atomic(target, args->second, AtomicWriteOptions{.existing = ExistingTarget::keep});
        };
        auto running = run_blocking_result(app->runtime(), writing);
        auto written = co_await std::move(running);
        // Whatever code the write failed with, the caller gets ErrorCode::io, with the original
        // message after the prefix.
        if (!written)
            co_return Error(ErrorCode::io, "не удалось записать файл: " + written.error().message);
        co_return Json(dialog_path_text(target));
    });
}

}  // namespace

void register_dialog_commands(host::Dispatcher& dispatcher)
{
    dispatcher.add_reply("pick_files", pick_files);
    dispatcher.add_reply("pick_folder", pick_folder);
    dispatcher.add_reply("save_text", save_text);
}

}  // namespace kavra::site
