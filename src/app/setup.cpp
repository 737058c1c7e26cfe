/*
 * Builds the program's state objects at start-up and hands them to the host app, where other code
 * looks them up by type. `setup_core` resolves the home folder, opens the stores inside it, then
 * wires the background services, the agent and the shutdown steps to them. Order matters: old data
 * is migrated before the stores open, and an object is managed before code that looks it up at
 * once. The adapters let chat, model and agent code reach the site session without owning it; they
 * keep a reference to the app, which must outlive them.
 */
#include "app/setup.hpp"

#include "agent/agent.hpp"
#include "agent/runtime/agent_services.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "host/app.hpp"
#include "host/app_config.hpp"
#include "app/attachment_scope.hpp"
#include "host/power.hpp"
#include "host/shell_state.hpp"
#include "app/migrate.hpp"
#include "host/shell_services.hpp"
#include "app/startup.hpp"
#include "chats/attachments.hpp"
#include "chats/chat_store.hpp"
#include "chats/running_message.hpp"
#include "chats/site_api.hpp"
#include "core/credentials.hpp"
#include "core/home.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "background/automations_scheduler.hpp"
#include "background/automations_store.hpp"
#include "background/telegram_events.hpp"
#include "background/telegram_state.hpp"
#include "browser/browser.hpp"
#include "ext/import/commands.hpp"
#include "ext/memory.hpp"
#include "ext/memory_context.hpp"
#include "mcp/mcp_manager.hpp"
#include "llm/model_sources.hpp"
#include "llm/providers.hpp"
#include "site/api.hpp"
#include "site/pending.hpp"
#include "site/service_target.hpp"
#include "site/session.hpp"
#include "site/update/install.hpp"
#include "workspace/ssh_tools.hpp"

namespace kavra::app {

namespace {

// The chat commands' view of the site: the shared site client with the signed-in session.
class SessionSiteApi final : public chats::SiteApi {
public:
    explicit SessionSiteApi(host::App& app) : app_(app) {}

    boost::asio::awaitable<Result<chats::SiteReply>> request_authed(std::string method, std::string path,
                                                                    std::optional<std::string> body_json) override
    {
        // The client is looked up on each call, so a missing one gives the caller an `unavailable`
        // error.
        auto api = app_.try_state<site::Api>();
        if (!api)
            co_return Error(ErrorCode::unavailable, "запросы к сайту пока недоступны");
        // The awaitable is a named local because g++ 12 can destroy owning temporaries inside a
        // co_await expression twice.
        auto asking = api->request_authed(app_, std::move(method), std::move(path), std::move(body_json));
        auto reply = co_await std::move(asking);
        if (!reply)
            co_return std::move(reply).error();
        // The chat code reads free JSON values; the member order of the site's answer does not
        // matter to it.
        auto body = parse_json(dump_compact(reply->data));
        // An answer that does not parse becomes JSON null while its status is kept, so the caller
        // can still judge the reply by status.
        co_return chats::SiteReply{.status = reply->status, .body = body ? std::move(*body) : Json(nullptr)};
    }

    boost::asio::awaitable<Result<std::string>> download_site_file(std::string path, std::uint64_t cap_bytes) override
    {
        auto api = app_.try_state<site::Api>();
        if (!api)
            co_return Error(ErrorCode::unavailable, "запросы к сайту пока недоступны");
        // The buffer is shared because the sink is moved into the download call, while this
        // coroutine still needs the bytes afterwards.
        auto bytes = std::make_shared<std::string>();
        site::Api::FileChunkSink sink = [bytes, cap_bytes](std::string_view chunk) -> Result<bool> {
            // The inner minimum keeps the unsigned subtraction from wrapping. With a cap of 10 and
            // 8 bytes held, room is 2: a chunk of 5 adds 2 bytes and the sink answers false. A
            // further chunk would find room 0 and add nothing.
            const std::uint64_t room = cap_bytes - std::min<std::uint64_t>(cap_bytes, bytes->size());
            bytes->append(chunk.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(room, chunk.size()))));
            return bytes->size() < cap_bytes;
        };
        auto downloading = api->download_site_file(app_, std::move(path), std::move(sink));
        auto downloaded = co_await std::move(downloading);
        if (!downloaded)
            co_return std::move(downloaded).error();
        // At most `cap_bytes` bytes come back. Reaching the cap is not an error here, so a result
        // of exactly that size may be only the start of a longer file.
        co_return std::move(*bytes);
    }

private:
    host::App& app_;
};

// The model calls' view of the site session, the memory store and the chat attachments. Each
// looks its state up when called.
llm::ModelSources model_sources(host::App& app)
{
    // The service target uses `state` for both the session and the site client, so both must be
    // managed before the first model call. The other three sources use `try_state` and cope with a
    // missing object.
    return llm::ModelSources{
        .service_target = [&app] { return site::service_target(app.state<site::Session>(), app.state<site::Api>()); },
        .sign_out =
            [&app] {
                // This sign-out runs on the caller's thread, unlike the agent's below, which goes
                // to the blocking pool.
                if (auto session = app.try_state<site::Session>())
                    session->sign_out(app);
            },
        .memory_context =
            [&app](bool include_notes) {
                return ext::memory_prompt_context(app.try_state<ext::Memory>().get(), include_notes);
            },
        .read_attachment =
            [&app](const llm::Attachment& attachment) {
                auto store = app.try_state<chats::LocalChats>();
                // Without a chat store the reader gets an empty folder path.
                return chats::read_attachment(store ? store->attachments_dir() : std::filesystem::path(), attachment);
            },
    };
}

// The agent's sign-out: the site session's. It writes the credentials file, so it runs on the
// blocking pool; the run does not wait for it.
class SiteSessionControl final : public agent::SessionControl {
public:
    explicit SiteSessionControl(host::App& app) : app_(app) {}
    void sign_out() override
    {
        auto session = app_.try_state<site::Session>();
        if (!session)
            return;
        // The task holds its own copy of the session handle and a reference to the app, not
        // `this`, so it does not depend on this adapter still existing when the pool runs it.
        boost::asio::post(app_.runtime().blocking_executor(), [session, &app = app_] { session->sign_out(app); });
    }

private:
    host::App& app_;
};

}  // namespace

KavraHome resolve_home()
{
    KavraHome home;
    auto env = kavra_home_env();
    // A variable that is set but empty does not count as coming from the environment.
    home.from_env = env && !env->empty();
    home.profile = user_profile_dir();
    if (auto dir = resolve_home_dir(env, home.profile)) {
        home.dir = *dir;
        return home;
    }
    // The last resort; a temporary folder that someone else controls is never used.
    auto fallback = fallback_home_dir();
    // The result is dereferenced right after this check, so `host::fatal` must not return.
    if (!fallback)
        host::fatal(fallback.error().message);
    home.dir = *fallback;
    return home;
}

void setup_core(host::App& app, const StartFlags& flags, bool automations_scheduler)
{
    KavraHome home = resolve_home();
    if (auto created = create_home_dir(home.dir); !created)
        std::fprintf(stderr, "папка данных %s: %s\n", home.dir.c_str(), created.error().message.c_str());
    auto credentials = std::make_shared<Credentials>(home.dir / ".credentials.json");
    // Old data lands before any other store opens its file.
    migrate_old_data(home, app, *credentials);
    auto settings = std::make_shared<Settings>(home.dir / "settings.json");
    app.manage(settings);
    // The session and, further down, the providers share this one credentials object, so none of
    // them works on a separate copy of the file's contents.
    app.manage(site::Session::restore(credentials));
    app.manage<agent::SessionControl>(std::make_shared<SiteSessionControl>(app));
    app.manage(credentials);

    // One snapshot fills the shell's preferences; later changes have to go through the shell
    // object to be seen there.
    AppSettings stored = settings->get();
    app.manage(std::make_shared<host::Shell>(host::ShellPrefs{stored.shortcut, stored.tray_hint_shown},
                                             flags.hidden, flags.relaunched));
    app.manage(std::make_shared<llm::Providers>(home.dir / "providers.json", credentials));

    auto chats = chats::LocalChats::open(home.dir);
    auto scope = std::make_shared<AttachmentScope>();
    // A refusal is only reported: the chats still work from the folder, and start-up goes on.
    if (auto allowed = scope->allow(chats->attachments_dir()); !allowed)
        std::fprintf(stderr, "папка вложений недоступна окну: %s\n", allowed.error().message.c_str());
    app.manage(chats);
    app.manage(std::make_shared<chats::SiteApiSource>(std::make_shared<SessionSiteApi>(app)));

    app.manage(std::make_shared<ext::Memory>(home.dir));
    app.manage(std::make_shared<llm::ModelSources>(model_sources(app)));
    // The import site takes its address from the site client, so it is managed only if that client
    // was managed before `setup_core` ran.
    if (auto api = app.try_state<site::Api>())
        app.manage(std::make_shared<ext::ImportSite>(ext::ImportSite{api->site()}));

    // One clock reading serves both loading the automations and closing their interrupted runs, so
    // the two steps agree on the time.
    auto now = std::chrono::system_clock::now();
    std::int64_t now_unix = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    auto automations_path = home.dir / "automations.json";
    auto automations = std::make_shared<background::Automations>(
        automations_path, background::Automations::load(automations_path, now));
    app.manage(automations);

    auto browser = std::make_shared<browser::Browser>(home.dir / "browser", app.timing(), app.runtime());
    app.manage(browser);
    // The detached watch gets a weak pointer, so passing it the browser does not make it an owner
    // that would keep the browser alive.
    std::weak_ptr<browser::Browser> watched = browser;
    asio::co_spawn(app.runtime().executor(), browser::browser_idle_watch(watched), asio::detached);
    // The ssh calls to one target share a connection, in a control folder of this program's own.
    auto ssh = std::make_shared<workspace::Ssh>(workspace::program_remote_tools(home.dir));
    // The blocking runner works where no state objects are at hand: it reads this copy.
    workspace::store_remote_tools(ssh->tools());
    app.manage(ssh);
    mcp::TransportOptions mcp_options = mcp::transport_options(app.timing());
    auto mcp = std::make_shared<mcp::McpManager>(home.dir, std::string(host::app_version), mcp_options);
    app.manage(mcp);
    auto telegram_path = home.dir / "telegram.json";
    std::string telegram_api = background::configured_telegram_api();
    auto telegram_client =
        background::make_telegram_client(telegram_api, site::user_agent(host::app_version), app.timing());
    if (!telegram_client)
        host::fatal("HTTP-клиент Telegram");
    // The client was built from `telegram_api` above, so the string can be moved into the setup
    // here; `telegram_path` is used twice and therefore stays a copy.
    app.manage(std::make_shared<background::Telegram>(
        background::Telegram::Setup{
            .path = telegram_path,
            .config = background::BotConfig::read(telegram_path),
            .api_base = std::move(telegram_api),
            .link_base = background::configured_telegram_link(),
            .client = std::move(*telegram_client),
            .request_limit = app.timing().telegram_request_limit,
            .retry_after_cap = app.timing().telegram_retry_after_cap,
        },
        app.runtime().executor()));
    // Power starts without a sleep inhibitor; the desktop setup hook attaches one later if the
    // platform offers it.
    auto power = std::make_shared<host::Power>(nullptr);
    app.manage(power);
    app.manage(std::make_shared<KavraHome>(home));

    // Interrupted runs are closed before the automations start, so this step meets only runs
    // loaded from the file, not ones begun by this process.
    automations->close_interrupted_runs(now_unix);
    background::start_automations(app, automations_scheduler);
    background::start_telegram(app);

    // The source is managed even without an agent; it is attached only when one was managed before
    // this point. The agent's services are built this late because they are made from the app,
    // with the stores above already in it.
    auto running = std::make_shared<chats::RunningMessageSource>();
    app.manage(running);
    if (auto agent = app.try_state<agent::Agent>()) {
        agent->set_services(agent::make_production_services(app));
        running->attach(agent);
    }
    auto services = std::make_shared<host::ShellServices>();
    // The same power object serves as the settings command's keep-awake control. The window zoom
    // and the shortcut switch are still unset here; the desktop setup hook adds them to this
    // object.
    services->set_keep_awake(power);
    app.manage(services);
    app.manage(scope);
    app.manage(std::make_shared<site::Pending>(site::Pending::Clock::now()));
    // The installer gets its restart and its idle check as callbacks, which query the app when
    // called, not now.
    app.manage(std::make_shared<site::update::Installer>(
        site::update::running_program_path(),
        [&app](const std::filesystem::path& program) { return restart_program(app, program); },
        [&app] { return nothing_running(app); }));
    // The steps hold shared pointers, so the browser, the MCP manager and the ssh tools stay alive
    // until the steps themselves are released. Only closing the browser is a coroutine; the other
    // two are plain calls.
    app.manage(std::make_shared<ShutdownSteps>(ShutdownSteps{
        [browser]() -> boost::asio::awaitable<void> { co_await browser->close(); },
        [mcp] { mcp->stop_all(); },
        [ssh] { ssh->close_connections(); },
    }));
}

}  // namespace kavra::app
