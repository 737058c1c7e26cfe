/*
 * Three async commands turn a raw request body, a path or a file of the user's site account into a
 * stored copy and answer its record as JSON. Each checks its input, then passes a lambda that
 * writes the copy to run_blocking_result, with as_json shaping the outcome. The path command asks
 * its lookup first and takes the remote route, a shell line run on the target, only when that
 * names a remote file. The jobs capture coroutine locals by reference, so each coroutine has to
 * stay suspended until its job ends.
 */
#include "chats/attachment_commands.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "host/app.hpp"
#include "host/dispatcher.hpp"
#include "chats/attachments.hpp"
#include "chats/chat_store.hpp"
#include "chats/records.hpp"
#include "chats/site_api.hpp"
#include "core/captured_run.hpp"
#include "core/runtime.hpp"
#include "core/shell_quote.hpp"
#include "core/text.hpp"

namespace kavra::chats {

namespace {

using host::Call;

std::filesystem::path attachments_folder(Call& call)
{
    // A missing store goes to host::fatal instead of becoming a command error; the return
    // dereferences the pointer, so that call must not come back.
    auto store = call.app().try_state<LocalChats>();
    if (!store)
        host::fatal("chat store not registered");
    return store->attachments_dir();
}

Result<Json> as_json(Result<Attachment> attachment)
{
    if (!attachment)
        return std::move(attachment).error();
    return attachment_to_json(*attachment);
}

asio::awaitable<Result<Json>> local_attachment_save(Call& call)
{
    const host::RawBody* body = call.body();
    if (!body)
        co_return Error("ожидались байты файла");
    // Refused before a job is queued; save_attachment_checked tests the size again. The limit is
    // inclusive: 52,428,800 bytes pass, 52,428,801 do not.
    if (body->bytes.size() > attachment_limit_bytes)
        co_return Error("файл больше 50 МБ");
    // Both headers may be absent: an empty name is stored as «файл», and an empty type is derived
    // from the name's extension.
    std::string name = call.header_text("x-name").value_or("");
    std::string mime = call.header_text("x-mime").value_or("");
    auto folder = attachments_folder(call);
    auto work = [&folder, &name, &mime, body]() {
        return as_json(save_attachment_checked(folder, name, mime, body->bytes));
    };
    // By reference: the body can be 50 MB, and the job never outlives this frame.
    co_return co_await run_blocking_result(call.app().runtime(), std::ref(work));
}

// The shell line that sends a remote file only after checking on the target that it is a
// regular file within the limit.
std::string remote_read_line(std::string_view remote_path)
{
    // Quoting keeps spaces and shell characters of the path literal, the redirect makes wc print a
    // count without the name, and the double dash keeps cat from reading a leading dash as an
    // option. Each refusal writes its reason to stderr and exits 2 or 3, which attach_remote_file
    // turns into the error text.
    return "f=" + sh_quote(remote_path) + "; [ -f \"$f\" ] || { echo 'не файл' >&2; exit 2; }; "
           + "[ \"$(wc -c < \"$f\")\" -le " + std::to_string(attachment_limit_bytes)
           + " ] || { echo 'больше 50 МБ' >&2; exit 3; }; cat -- \"$f\"";
}

asio::awaitable<Result<Json>> attach_remote_file(Call& call, RemoteFile remote)
{
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the label;
    // "/srv/a.txt" gives "a.txt".
    std::string label = remote.path.substr(remote.path.rfind('/') + 1);
    if (!remote.run)
        co_return Error("удалённые проекты пока не поддерживаются");
    // One byte over the limit is enough to know the file grew past it after the check.
    auto running = remote.run(remote_read_line(remote.path), attachment_limit_bytes + 1);
    auto output = co_await std::move(running);
    if (!output) {
        if (process::is_output_over_cap(output.error()))
            co_return Error("файл «" + label + "» больше 50 МБ");
        co_return std::move(output).error();
    }
    if (output->status != 0)
        co_return Error("«" + label + "» на сервере: " + std::string(text::trim(output->stderr_text)));
    auto folder = attachments_folder(call);
    std::string mime = mime_for_name(label);
    auto work = [&folder, &label, &mime, &output]() {
        return as_json(save_attachment_checked(folder, label, mime, output->stdout_bytes));
    };
    co_return co_await run_blocking_result(call.app().runtime(), std::ref(work));
}

asio::awaitable<Result<Json>> local_attachment_from_path(Call& call, RemoteFileLookup lookup)
{
    auto path = call.arg<std::string>("path");
    if (!path)
        co_return std::move(path).error();
    if (auto remote = lookup(call.app(), *path)) {
        auto attaching = attach_remote_file(call, std::move(*remote));
        co_return co_await std::move(attaching);
    }
    auto folder = attachments_folder(call);
    std::filesystem::path local(*path);
    auto work = [&folder, &local]() {
        return as_json(attach_local_file(folder, local, [](const std::filesystem::path& file, std::uint64_t cap) {
            return read_user_file(file, cap);
        }));
    };
    co_return co_await run_blocking_result(call.app().runtime(), std::ref(work));
}

// The id is joined into a request path, so slashes, dots, percent signs and question marks must
// not get through: "ab_1-2" passes and "../x" fails at its first character. An empty or
// 129-character id fails on length.
bool is_site_file_id(std::string_view id)
{
    if (id.empty() || id.size() > 128)
        return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
                        || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

asio::awaitable<Result<Json>> local_attachment_from_site(Call& call)
{
    auto file_id = call.arg<std::string>("fileId");
    if (!file_id)
        co_return std::move(file_id).error();
    auto name = call.arg<std::string>("name");
    if (!name)
        co_return std::move(name).error();
    auto mime = call.arg<std::string>("mime");
    if (!mime)
        co_return std::move(mime).error();
    if (!is_site_file_id(*file_id))
        co_return Error("неверный id файла");

    auto api = call.app().state<SiteApiSource>().api();
    // The download stops one byte past the limit: a larger file is refused without holding it.
    auto downloading = api->download_site_file("/api/files/" + *file_id, site_attachment_limit_bytes + 1);
    auto bytes = co_await std::move(downloading);
    if (!bytes)
        co_return std::move(bytes).error();
    if (bytes->size() > site_attachment_limit_bytes)
        co_return Error("файл «" + attachment_file_name(*name) + "» больше 512 МБ");
    auto folder = attachments_folder(call);
    // Calls save_attachment directly: save_attachment_checked would refuse anything over 50 MB,
    // while this source is allowed 512 MB.
    auto work = [&folder, &name, &mime, &bytes]() { return as_json(save_attachment(folder, *name, *mime, *bytes)); };
    co_return co_await run_blocking_result(call.app().runtime(), std::ref(work));
}

}  // namespace

void register_attachment_commands(host::Dispatcher& dispatcher, RemoteFileLookup remote)
{
    dispatcher.add_async("local_attachment_save", local_attachment_save);
    // The lambda only forwards: the coroutine takes the lookup by value, so its frame owns a copy
    // that stays valid across suspensions.
    dispatcher.add_async("local_attachment_from_path", [remote = std::move(remote)](Call& call) {
        return local_attachment_from_path(call, remote);
    });
    dispatcher.add_async("local_attachment_from_site", local_attachment_from_site);
}

}  // namespace kavra::chats
