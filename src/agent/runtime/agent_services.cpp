/*
 * Implements the agent runtime's service interfaces on top of the application object and gathers
 * them into one `AgentServices`. The adapter classes keep only a reference to the app, so the app
 * must outlive the set; where they need a state object, they look it up with `try_state` on each
 * call and cope with its absence. `make_production_services` instead looks up the session, MCP,
 * browser and SSH objects once, so one that is registered after that call is not picked up.
 */
#include "agent/runtime/agent_services.hpp"

#include "agent/runtime/mcp_registry_session.hpp"
#include "agent/runtime/run_loop.hpp"
#include "agent/tools/browser/browser_tool.hpp"
#include "agent/tools/computer/desktop_control.hpp"
#include "agent/tools/files/reader_documents.hpp"
#include "host/app.hpp"
#include "host/notify.hpp"
#include "host/desktop.hpp"
#include "browser/browser.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/home.hpp"
#include "core/plugin_store.hpp"
#include "ext/hooks/hooks_config.hpp"
#include "agent/runtime/run_hook.hpp"
#include "ext/memory.hpp"
#include "ext/plugins/plugins.hpp"
#include "ext/memory_context.hpp"
#include "llm/provider_target.hpp"
#include "mcp/mcp_manager.hpp"
#include "platform/desktop_input.hpp"
#include "workspace/remote/remote_run.hpp"
#include "workspace/ssh_tools.hpp"

namespace kavra::agent {

namespace {

class AppProviders final : public ProviderResolver {
public:
    explicit AppProviders(host::App& app) : app_(app) {}
    boost::asio::awaitable<Result<llm::ProviderTarget>> resolve(std::string provider_id) override
    {
        auto op = llm::resolve_provider(app_, std::move(provider_id));
        co_return co_await std::move(op);
    }

private:
    host::App& app_;
};

class AppSettingsSource final : public SettingsSource {
public:
    explicit AppSettingsSource(host::App& app) : app_(app) {}
    AppSettings get() override
    {
        // Without a registered `Settings` the caller gets default-made `AppSettings`, so it has no
        // missing case to handle.
        auto settings = app_.try_state<Settings>();
        return settings ? settings->get() : AppSettings{};
    }

private:
    host::App& app_;
};

// Desktop notifications through the shell's `notify` (trimmed, cut, with the sound setting);
// the windows' focus as the shell's focus handlers keep it (no desktop: not focused).
class AppAttention final : public Attention {
public:
    explicit AppAttention(host::App& app) : app_(app) {}
    bool window_focused() override
    {
        auto desktop = app_.try_state<host::Desktop>();
        return desktop && desktop->window_focused();
    }
    void notify(std::string title, std::string body) override
    {
        // The main window's page raises its own notice for every question of a run, with the
        // chat's title, the user's notification setting and a click that opens the chat; a
        // second one from here would show each question twice. Without that window (no
        // desktop page) this one is the only notice.
        if (host::find_window(app_, "main"))
            return;
        // A notice the user may miss: a failure of the service changes nothing for the run.
        (void)host::notify(app_, title, body);
    }

private:
    host::App& app_;
};

class AppExtensions final : public Extensions {
public:
    explicit AppExtensions(host::App& app) : app_(app) {}
    std::optional<std::string> memory_section(bool notes_enabled) override
    {
        // A missing `Memory` is passed on as a null pointer and not answered here, so
        // `memory_prompt_context` decides what the section is then.
        auto memory = app_.try_state<ext::Memory>();
        return ext::memory_prompt_context(memory.get(), notes_enabled);
    }
    HookSet user_hooks() override
    {
        auto home = app_.try_state<KavraHome>();
        if (!home)
            return {};
        // The hooks file is read on each call and nothing is kept here between calls.
        return HookSet{ext::read_hooks_file(home->dir).hooks};
    }
    HookSet plugin_hooks() override
    {
        auto home = app_.try_state<KavraHome>();
        HookSet hooks;
        if (!home)
            return hooks;
        // Hooks are appended in the order `enabled_plugins` gives. `merge` drops no duplicates:
        // two plugins declaring the same hook give two entries.
        for (const auto& plugin : enabled_plugins(home->dir))
            hooks.merge(HookSet{ext::plugin_hooks(plugin.folder)});
        return hooks;
    }
    ProjectHooks project_hooks(const std::filesystem::path& project) override
    {
        // Hooks, files and fingerprint come from one load, so they belong together. Separate loads
        // could pair a fingerprint with hooks from a file changed in between.
        ext::ProjectHooks read = ext::load_project_hooks(project);
        ProjectHooks hooks;
        hooks.hooks.entries = std::move(read.hooks);
        hooks.files.assign(read.files.begin(), read.files.end());
        hooks.fingerprint = std::move(read.fingerprint);
        return hooks;
    }
    std::vector<SkillDef> skills(const std::optional<std::string>& chat_folder) override
    {
        // The home folder is required even for a project's own definitions: without it the list is
        // empty whatever `chat_folder` holds.
        auto home = app_.try_state<KavraHome>();
        return home ? ext::list_skills(home->dir, project_of(chat_folder)) : std::vector<SkillDef>{};
    }
    std::vector<SubagentDef> subagents(const std::optional<std::string>& chat_folder) override
    {
        auto home = app_.try_state<KavraHome>();
        return home ? ext::list_subagents(home->dir, project_of(chat_folder)) : std::vector<SubagentDef>{};
    }
    boost::asio::awaitable<HookRun> run_hook(std::vector<HookEntry> entries, Json input,
                                             std::filesystem::path project) override
    {
        // The `agent::` qualifier is needed because the member of the same name hides the free
        // function. The outcome's `block` becomes the `refusal` of the result.
        auto running = agent::run_hook(std::move(entries), std::move(input), std::move(project), app_.timing());
        ext::HookOutcome outcome = co_await std::move(running);
        co_return HookRun{std::move(outcome.context), std::move(outcome.block)};
    }

private:
    // Gives a folder only for an absolute path: on Linux "/work/app" is kept, while "work/app", an
    // empty string or none gives no project. A relative path would otherwise be resolved against
    // the process's current directory.
    static std::optional<std::filesystem::path> project_of(const std::optional<std::string>& chat_folder)
    {
        // A remote project's address is no local folder: only the plugins' and the user's
        // definitions count then.
        if (!chat_folder || chat_folder->empty() || !std::filesystem::path(*chat_folder).is_absolute())
            return std::nullopt;
        return std::filesystem::path(*chat_folder);
    }

    host::App& app_;
};

}  // namespace

std::shared_ptr<AgentServices> make_production_services(host::App& app)
{
    auto services = std::make_shared<AgentServices>();
    services->model = make_model_call(app);
    services->providers = std::make_shared<AppProviders>(app);
    services->settings = std::make_shared<AppSettingsSource>(app);
    services->attention = std::make_shared<AppAttention>(app);
    // Stays null when no session control is registered, so users of the set must check it; `mcp`
    // and `browser` below are likewise left null without their state object.
    services->session = app.try_state<SessionControl>();
    if (auto registry = app.try_state<mcp::McpManager>())
        services->mcp = make_registry_mcp(std::move(registry));
    services->extensions = std::make_shared<AppExtensions>(app);
    services->desktop = make_desktop_service(platform::make_desktop_backend(app.timing().computer_keymap_hold),
                                             app.runtime(), app.timing());
    if (auto browser = app.try_state<browser::Browser>())
        services->browser = make_browser_tools(std::move(browser));
    services->documents = make_reader_documents(app.runtime(), {docs::pdf_extractor(app.timing()), {}});
    // The tools of a registered SSH object are reused, and located here only when there is none,
    // so the remote runner is made in both cases.
    auto ssh = app.try_state<workspace::Ssh>();
    services->remote = std::make_shared<workspace::ToolsRemoteRunner>(
        ssh ? ssh->tools() : workspace::locate_remote_tools(), app.timing().remote_probe_limit);
    services->run_body = make_run_body(production_loop_seams(app.timing(), &app.runtime()));
    return services;
}

}  // namespace kavra::agent
