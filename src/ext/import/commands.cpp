/*
 * Runs the import scan and the import itself as two asynchronous commands. Each handler builds its
 * ImportEnv from the call before the blocking work starts, and the work owns that copy, so the
 * lambda itself does not touch the call. Both answers are ordered JSON.
 */
#include "ext/import/commands.hpp"

#include <cstdlib>
#include <memory>

#include "host/app.hpp"
#include "host/call.hpp"
#include "host/dispatcher.hpp"
#include "core/home.hpp"
#include "core/home_dir.hpp"
#include "core/runtime.hpp"
#include "core/url.hpp"
#include "ext/import/import_apply.hpp"
#include "ext/import/import_scan.hpp"
#include "ext/memory.hpp"

namespace kavra::ext {

namespace {

ImportEnv import_env_of(const host::Call& call)
{
    ImportEnv env;
    env.profile = user_home_dir();
    // An empty APPDATA counts as unset, so import_sources adds no entry built on an empty path.
    if (const char* appdata = std::getenv("APPDATA"); appdata != nullptr && *appdata != '\0')
        env.appdata = std::filesystem::path(appdata);
    env.home = call.app().state<KavraHome>().dir;
    if (auto site = call.app().try_state<ImportSite>())
        if (auto url = Url::parse(site->address)) {
            // With its port when one is written, so a test site on 127.0.0.1 is matched too.
            env.site_host = url->hostname();
            // Gives "host:8080", the form in which scan_mcp looks for the site inside a server's
            // url.
            if (url->port())
                env.site_host += ":" + std::to_string(*url->port());
        }
    return env;
}

asio::awaitable<Result<Json>> import_scan(host::Call& call)
{
    auto work = [env = import_env_of(call)]() -> Result<Json> {
        OrderedJson out = OrderedJson::array();
        for (const ImportItem& item : scan_imports(env))
            out.push_back(item.to_json());
        return host::ordered_result(out);
    };
    co_return co_await run_blocking_result(call.app().runtime(), work);
}

asio::awaitable<Result<Json>> import_apply(host::Call& call)
{
    // A bad argument ends the call here, before any work is queued or anything is written.
    auto ids = call.arg<std::vector<std::string>>("ids");
    if (!ids)
        co_return std::move(ids).error();
    auto memory = call.app().try_state<Memory>();
    if (!memory)
        co_return Error{"память недоступна"};
    auto work = [env = import_env_of(call), memory, ids = std::move(*ids)]() -> Result<Json> {
        return host::ordered_result(apply_imports(env, *memory, ids).to_json());
    };
    co_return co_await run_blocking_result(call.app().runtime(), work);
}

}  // namespace

void register_import_commands(host::Dispatcher& dispatcher)
{
    dispatcher.add_async("import_scan", import_scan);
    dispatcher.add_async("import_apply", import_apply);
}

}  // namespace kavra::ext
