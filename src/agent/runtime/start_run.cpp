/*
 * Takes a chat from an agent start request to a running task. The options arrive as JSON and are
 * checked first; start_run then goes through its steps in order, with error returns possible until
 * the reservation is committed. What the steps read, much of it on the blocking pool, is gathered
 * in one RunParams object that is written here and afterwards passed on as a pointer to const.
 * From the spawn on, watch_run owns the end of the run: it awaits the body and passes its outcome
 * to finish_run. Watcher, body and abort handle share one strand and one cancellation signal.
 */
#include "agent/runtime/start_run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <system_error>

#include "agent/agent.hpp"
#include "agent/runtime/agent_services.hpp"
#include "agent/runtime/finish_run.hpp"
#include "agent/runtime/history.hpp"
#include "agent/runtime/instructions.hpp"
#include "agent/runtime/permissions/unattended_files.hpp"
#include "agent/runtime/run.hpp"
#include "agent/runtime/run_params.hpp"
#include "agent/tools/local_files.hpp"
#include "agent/tools/paths.hpp"
#include "agent/tools/read_stamps.hpp"
#include "host/app.hpp"
#include "host/power.hpp"
#include "chats/attachments.hpp"
#include "chats/chat_store.hpp"
#include "core/home.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/trust_list.hpp"
#include "mcp/project.hpp"
#include "llm/local_host.hpp"
#include "workspace/remote/remote_files.hpp"

namespace kavra::agent {

namespace fs = std::filesystem;

namespace {

// Aborts a run task by a terminal cancellation, delivered on the task's strand.
class StrandAbort final : public AbortHandle {
public:
    // The strand must be the one the task runs on: a cancellation signal is not thread-safe, so
    // emitting it elsewhere would race with the task.
    StrandAbort(asio::strand<asio::any_io_executor> strand, std::shared_ptr<asio::cancellation_signal> signal)
        : strand_(std::move(strand))
        , signal_(std::move(signal))
    {
    }
    void abort() override
    {
        // Posting lets any thread call this, and it returns before the task has noticed. The
        // lambda keeps its own reference to the signal, so the handle may be destroyed before the
        // post runs. Asio coroutines react to terminal cancellation by default, but not to the
        // weaker kinds.
        asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
    }

private:
    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<asio::cancellation_signal> signal_;
};

// The run's task and its watcher: the body runs as a child bound to the abort signal; the
// watcher itself is never cancelled, so the end always comes.
asio::awaitable<void> watch_run(host::App& app, std::shared_ptr<Agent> agent, std::shared_ptr<AppHost> host,
                                std::shared_ptr<const RunParams> params, RunBody body,
                                asio::strand<asio::any_io_executor> strand,
                                std::shared_ptr<asio::cancellation_signal> signal)
{
    (void)app;
    auto run = host->run();
    std::exception_ptr failure;
    std::optional<std::string> body_error;
    try {
        // The call that creates the task is inside the try as well: a body that throws before it
        // returns its awaitable ends the run like any other failure.
        auto task = body(params, host, run->shared_state());
        // With as_tuple an exception from the body comes back as ep instead of being thrown here.
        // The result is the body's own error text, empty when it finished normally.
        auto [ep, result] = co_await asio::co_spawn(
            strand, std::move(task), asio::bind_cancellation_slot(signal->slot(), asio::as_tuple(asio::use_awaitable)));
        failure = ep;
        body_error = std::move(result);
    } catch (...) {
        failure = std::current_exception();
    }
    // The abort flag goes in beside both forms of error, because a cancelled body may itself end
    // with an exception.
    auto outcome = run_outcome(run->aborted(), failure, body_error);
    co_await finish_run(*agent, host, std::move(outcome));
}

// Filled by one of two branches: a remote folder sets remote and facts together, a local one
// leaves both empty. The local folder is set either way, to the home folder for a remote target.
struct ResolvedTarget {
    std::shared_ptr<FileOps> files;
    std::optional<workspace::RemotePath> remote;
    std::optional<workspace::RemoteFolderFacts> facts;
    fs::path local_folder;
};

}  // namespace

Result<StartOptions> parse_start_options(const Json& value)
{
    StartOptions options;
    if (value.is_null())
        return options;
    // Arrays and plain values stop here, so the lookups by key below can rely on an object.
    if (!value.is_object())
        return Error(ErrorCode::invalid_argument, "invalid type: expected struct StartOptions");
    // Leaves the target untouched when the key is missing or null, so the default in StartOptions
    // stands.
    auto flag = [&](const char* key, bool& out) -> Result<void> {
        auto it = value.find(key);
        if (it == value.end() || it->is_null())
            return {};
        if (!it->is_boolean())
            return Error(ErrorCode::invalid_argument, std::string("invalid type for `") + key + "`: expected a boolean");
        out = it->get<bool>();
        return {};
    };
    auto text = [&](const char* key, std::optional<std::string>& out) -> Result<void> {
        auto it = value.find(key);
        if (it == value.end() || it->is_null())
            return {};
        if (!it->is_string())
            return Error(ErrorCode::invalid_argument, std::string("invalid type for `") + key + "`: expected a string");
        out = it->get<std::string>();
        return {};
    };
    // The braces evaluate all six reads, left to right, before the loop looks at the first. The
    // error returned is the first in this order: with a number for both "reasoning" and "mode",
    // "reasoning" is named.
    for (auto step : {flag("reasoning", options.reasoning), flag("webSearch", options.web_search),
                      text("mode", options.mode), flag("vision", options.vision), text("compact", options.compact),
                      text("system", options.system)})
        if (!step)
            return step.error();
    if (auto it = value.find("context"); it != value.end() && !it->is_null()) {
        // A signed integer is accepted too when it is not negative, since a value built in code
        // may be stored as signed. So 0 and 32000 pass, while -1 and 3.0 are refused.
        if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
            return Error(ErrorCode::invalid_argument, "invalid type for `context`: expected an unsigned integer");
        options.context = it->get<std::uint64_t>();
    }
    return options;
}

std::uint64_t context_window_of(const std::optional<std::uint64_t>& option)
{
    // A value that is too small is replaced, not raised to the minimum: 15999 gives 128000, 16000
    // stays 16000. There is no upper limit here.
    return option && *option >= 16000 ? *option : 128000;
}

// The texts are taken by value because the coroutine suspends many times and the caller's strings
// may be gone by then. The app is a reference and must outlive the run, as the watcher gets it
// too.
asio::awaitable<Result<void>> start_run(host::App& app, std::string chat_id, std::string msg_id,
                                        std::string provider_id, std::string model_text, StartOptions options)
{
    // 1. The model.
    std::string model(text::trim(model_text));
    // Checked after trimming, so a name of spaces only counts as no model.
    if (model.empty())
        co_return Error("не выбрана модель");

    // 2. One run per chat: the chat stays reserved until the run is registered.
    auto agent = app.try_state<Agent>();
    auto store = app.try_state<chats::LocalChats>();
    if (!agent || !store)
        co_return Error("агент не готов");
    auto services = agent->services();
    if (!services)
        co_return Error("агент не готов");
    auto reservation = agent->reserve(chat_id, msg_id);
    if (!reservation)
        co_return Error("в этом чате уже идёт ответ — дождитесь его или остановите");

    // 3. The chat.
    // The outer Result is the pool's, the inner one the store's.
    auto load = [&]() -> Result<Result<chats::LocalChat>> { return store->get_chat(chat_id); };
    auto loaded = co_await run_blocking_result(app.runtime(), load);
    if (!loaded)
        co_return Error("фоновая задача не завершилась");
    if (!*loaded)
        co_return loaded->error();
    chats::LocalChat chat = std::move(**loaded);

    // 4. The provider.
    auto resolving = services->providers->resolve(provider_id);
    auto provider = co_await std::move(resolving);
    if (!provider)
        co_return provider.error();

    // 5. The working folder.
    fs::path home = user_home_dir();
    ResolvedTarget target;
    std::optional<std::string> cwd = chat.meta.cwd;
    // A chat file edited by hand may hold a folder with a NUL, which every tool would take cut
    // short ("P\0/sub" as "P"): the run does not start.
    if (cwd && text::holds_nul(*cwd))
        co_return Error(ErrorCode::invalid_argument, "в папке проекта этого чата нулевой символ — выберите папку заново");
    if (auto remote = cwd ? workspace::parse_remote_uri(*cwd) : std::nullopt) {
        if (!services->remote)
            co_return Error("удалённые проекты пока не поддерживаются");
        // The folder is probed before the run is registered, so a failing probe refuses the start
        // instead of surfacing at the first tool call.
        auto probing = services->remote->probe_remote_folder(*remote);
        auto facts = co_await std::move(probing);
        if (!facts)
            co_return facts.error();
        // Built before the moves below, which empty the remote path and the facts it reads from.
        target.files = std::make_shared<workspace::RemoteFiles>(services->remote, remote->target, facts->folder,
                                                                facts->home, app.timing().remote_file_limit);
        target.remote = std::move(*remote);
        target.facts = std::move(*facts);
        target.local_folder = home;
    } else {
        std::error_code ec;
        // The error code overload does not throw: a folder that was deleted or cannot be read
        // counts as none, and the run works in the home folder. The chat's stored path is still
        // passed on as chat_folder.
        bool folder = cwd && !cwd->empty() && fs::is_directory(*cwd, ec);
        target.local_folder = folder ? fs::path(*cwd) : home;
        target.files = std::make_shared<LocalFiles>(app.runtime(), target.local_folder);
    }

    // 6. The permission mode.
    PermissionMode mode = PermissionMode::default_mode;
    // An option that is present wins even when its name is unknown: it then gives the default
    // mode, not the one stored in the chat.
    if (options.mode)
        mode = parse_permission_mode(*options.mode).value_or(PermissionMode::default_mode);
    else if (chat.meta.mode)
        mode = parse_permission_mode(*chat.meta.mode).value_or(PermissionMode::default_mode);
    // The run and its parameters hold this same watch, so both see one current mode.
    auto mode_watch = std::make_shared<ModeWatch>(mode);

    // 7. Settings and the sub-agent model.
    auto read_settings = [&]() -> Result<AppSettings> { return services->settings->get(); };
    auto settings_read = co_await run_blocking_result(app.runtime(), read_settings);
    // Settings that cannot be read do not stop the start; the run goes on with the defaults.
    AppSettings settings = settings_read.value_or(AppSettings{});
    std::optional<ModelChoice> subagent_model;
    // The setting has the form provider:model. When it names the run's own pair, the choice stays
    // empty and sub-agents take the parent's provider, model and reasoning option.
    if (!settings.subagent_model.empty() && settings.subagent_model != provider_id + ":" + model) {
        // Split at the first colon, so a model name may contain more: "p:m:7b" gives provider "p"
        // and model "m:7b".
        auto colon = settings.subagent_model.find(':');
        if (colon != std::string::npos) {
            std::string sub_provider(text::trim(std::string_view(settings.subagent_model).substr(0, colon)));
            std::string sub_model(text::trim(std::string_view(settings.subagent_model).substr(colon + 1)));
            if (!sub_provider.empty() && !sub_model.empty()) {
                auto sub_resolving = services->providers->resolve(sub_provider);
                auto sub_target = co_await std::move(sub_resolving);
                // A provider that does not resolve is passed over, and sub-agents use the run's
                // own model.
                if (sub_target) {
                    // Read before the next statement moves the target away.
                    bool local = llm::is_local_host(sub_target->base_url);
                    subagent_model = ModelChoice{std::move(*sub_target), local, std::move(sub_model),
                                                 sub_provider == llm::service_provider_id};
                }
            }
        }
    }

    // 8. The history.
    auto history = history_to_messages(chat.messages, msg_id);

    // 9-11. Memory, project instructions and the extra system text.
    auto memory_work = [&]() -> Result<std::optional<std::string>> {
        return services->extensions->memory_section(settings.memory);
    };
    auto memory_read = co_await run_blocking_result(app.runtime(), memory_work);
    // A failed read is treated like an absent memory section.
    std::optional<std::string> memory = memory_read.value_or(std::nullopt);
    fs::path project = target.files->root();
    std::optional<fs::path> instruction_home;
    if (!target.remote)
        instruction_home = home;
    auto collecting = collect_instructions(*target.files, project, instruction_home, target.remote.has_value());
    auto instructions = co_await std::move(collecting);
    std::string composed;
    if (memory)
        composed = *memory;
    if (options.system) {
        auto system = text::trim(*options.system);
        if (!system.empty()) {
            if (!composed.empty())
                composed += "\n\n";
            composed += system;
        }
    }
    std::string extra = composed;
    // The joined order is memory, system option, instructions, with a blank line between the parts
    // that exist: memory "M" and instructions "I" give "M\n\nI". The instructions are also kept
    // apart in the parameters, because subagent_params builds a system text from them without the
    // memory.
    if (instructions) {
        if (!extra.empty())
            extra += "\n\n";
        extra += *instructions;
    }

    // 12-14. Attachments, desktop control, client, hooks, skills and sub-agents.
    auto params = std::make_shared<RunParams>(std::move(*provider));
    params->desktop = options.vision && settings.computer_use && services->desktop ? services->desktop->make_control()
                                                                                   : nullptr;
    auto home_state = app.try_state<KavraHome>();
    // Runs on the blocking pool and writes into the parameters. That works without a lock because
    // this coroutine is suspended meanwhile and nobody else has the pointer yet.
    auto gather = [&] {
        // The sets are kept apart as well as merged, since the search for unattended files takes
        // the hooks by origin.
        const HookSet user_hooks = services->extensions->user_hooks();
        const HookSet plugin_hooks = services->extensions->plugin_hooks();
        HookSet hooks = user_hooks;
        hooks.merge(plugin_hooks);
        if (!target.remote) {
            UnattendedSources sources{.user_hooks = user_hooks.entries, .plugin_hooks = plugin_hooks.entries};
            auto project_hooks = services->extensions->project_hooks(project);
            // A project's own hooks join only when the trust list matches both the folder and the
            // fingerprint of the hooks just read. Without a home state they stay out.
            if (home_state
                && trust_list_matches(home_state->dir / "trusted-hooks.json", project, project_hooks.fingerprint)) {
                hooks.merge(project_hooks.hooks);
                sources.project_hooks = project_hooks.hooks.entries;
            }
            // The servers the run may start: its MCP session reads the same effective set.
            if (home_state && services->mcp) {
                if (auto servers = mcp::collect_mcp_servers(home_state->dir, project))
                    sources.servers = std::move(*servers);
            }
            params->unattended = std::make_shared<const UnattendedFiles>(collect_unattended_files(project, sources));
        }
        // Assigned after the search for unattended files: if that throws, the run has no hooks
        // rather than hooks without their file list.
        params->hooks = std::move(hooks);
        params->skills = services->extensions->skills(cwd);
        params->subagents = services->extensions->subagents(cwd);
        return Result<void>();
    };
    // A failure leaves the run without hooks, skills and sub-agents rather than failing it.
    (void)co_await run_blocking_result(app.runtime(), gather);

    // 15-16. Read stamps and the parameters.
    params->chat_id = chat_id;
    params->msg_id = msg_id;
    params->model = model;
    params->local_client = llm::is_local_host(params->provider.base_url);
    params->service = provider_id == "kavra";
    params->subagent_model = std::move(subagent_model);
    params->reasoning = options.reasoning;
    params->web_search = options.web_search;
    params->vision = options.vision;
    params->compact = options.compact;
    params->context_window = context_window_of(options.context);
    params->initial_mode = mode;
    params->mode = mode_watch;
    params->files = target.files;
    params->remote_file_limit = app.timing().remote_file_limit;
    params->remote = std::move(target.remote);
    params->remote_facts = std::move(target.facts);
    params->local_folder = target.local_folder;
    params->chat_folder = cwd;
    params->history = std::move(history);
    // Every stored message counts, sent or not: the chat shows the calls of all of them.
    for (const auto& message : chat.messages)
        params->call_ids->note_blocks(message.blocks);
    // Left unset, not empty, when there is nothing to add.
    if (!extra.empty())
        params->system_extra = std::move(extra);
    params->instructions = std::move(instructions);
    params->allow = chat.meta.allow;
    params->attachments_dir = store->attachments_dir();
    // The folder is captured by value because the reader outlives this function and is copied into
    // sub-agents' parameters. A read error and a missing attachment give different errors.
    params->read_attachment = [dir = store->attachments_dir()](const std::string& stored) -> Result<std::string> {
        chats::Attachment attachment;
        attachment.path = stored;
        auto bytes = chats::read_attachment(dir, attachment);
        if (!bytes)
            return bytes.error();
        if (!*bytes)
            return Error(ErrorCode::not_found, "вложение не найдено: " + stored);
        return std::move(**bytes);
    };
    params->read_stamps = agent->read_stamps(chat_id);
    params->services = services;
    params->mcp = services->mcp ? services->mcp->new_session(project) : nullptr;
    params->registry = agent;

    // 17. The run, registered in place of the reservation.
    auto run = std::make_shared<Run>(chat_id, msg_id, model, agent->next_number(), mode_watch, params->service);
    // From here on there are no error returns: the run is registered, and its end is reported by
    // the watcher.
    reservation->commit(run);

    // 18. Keep-awake.
    if (auto power = app.try_state<host::Power>()) {
        auto held = power->lock();
        power->run_started(settings.keep_awake, held);
    }

    // 19-20. The host, "start" and the first save.
    auto host = std::make_shared<AppHost>(app, services, run);
    // Sent before the task is spawned, so no event of the body can precede it.
    host->emit(ev::Start{chat_id, msg_id});
    {
        // Awaited before the spawn, so this empty first save cannot land on top of one made by the
        // body.
        auto save = host->save_message(std::string(status_streaming), RunSnapshot{}, std::nullopt);
        co_await std::move(save);
    }

    // 21. The task and its watcher.
    auto strand = asio::make_strand(app.runtime().executor());
    auto signal = std::make_shared<asio::cancellation_signal>();
    // Set before the spawn, so a body that is running can already be aborted.
    run->set_task(std::make_shared<StrandAbort>(strand, signal));
    // The copy moves into the watcher's frame and lives until the body has ended. A coroutine
    // lambda needs that, as its captures stay in the function object.
    RunBody body = services->run_body;
    std::shared_ptr<const RunParams> frozen = params;
    // Detached: nobody waits for the watcher or receives an exception from it, and start_run
    // completes while the run goes on.
    asio::co_spawn(strand, watch_run(app, agent, host, frozen, std::move(body), strand, signal), asio::detached);
    co_return Result<void>();
}

}  // namespace kavra::agent
