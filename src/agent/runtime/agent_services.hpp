#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime/model_call_seam.hpp"
#include "agent/runtime/tool_outcome.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/settings.hpp"
#include "ext/defs/definitions.hpp"
#include "ext/hooks/hook_entry.hpp"
#include "llm/provider_target.hpp"
#include "mcp/mcp_tool.hpp"
#include "workspace/remote/remote_runner.hpp"

namespace kavra::host {
class App;
}
namespace kavra::computer {
struct ComputerAction;
}

// Everything the agent runtime needs from its neighbours, one small interface each,
// gathered in `AgentServices`. The production set is made at set-up; tests replace any
// member with a fake (tests/support/agent/). Every interface is thread-safe.
namespace kavra::agent {

struct RunParams;
class RunHost;
class RunState;

// --- Providers and settings ---

class ProviderResolver {
public:
    virtual ~ProviderResolver() = default;
    // The provider access of one model call, or the Russian text to pass on unchanged.
    virtual boost::asio::awaitable<Result<llm::ProviderTarget>> resolve(std::string provider_id) = 0;
};

class SettingsSource {
public:
    virtual ~SettingsSource() = default;
    virtual AppSettings get() = 0;
};

// --- The user's attention and the session ---

class Attention {
public:
    virtual ~Attention() = default;
    // True when a window of the program has focus; unknown counts as not focused.
    virtual bool window_focused() = 0;
    // Shows a desktop notification (title cut to 120 characters, body to 400); failures
    // are ignored.
    virtual void notify(std::string title, std::string body) = 0;
};

// The service login's sign-out. Set-up registers one over the site session as a state object of
// the app, and the production services take that one (none registered: no sign-out).
class SessionControl {
public:
    virtual ~SessionControl() = default;
    // Clears the service login; emits "auth:changed" when there was one. Never fails.
    virtual void sign_out() = 0;
};

// --- MCP ---

using mcp::McpTool;

// A run's own session over the program's MCP servers. Every wait is cancellable.
class McpSession {
public:
    virtual ~McpSession() = default;
    // The names of the run's enabled servers in name order, or a Russian text when their
    // configuration cannot be read.
    virtual boost::asio::awaitable<Result<std::vector<std::string>>> server_names() = 0;
    // Connects one server and lists its tools, or gives a Russian error text.
    virtual boost::asio::awaitable<Result<std::vector<McpTool>>> connect_server(std::string name) = 0;
    // "tools/call" on one server; the JSON result value or a Russian error text.
    virtual boost::asio::awaitable<Result<Json>> call_tool(std::string server, std::string tool, Json arguments) = 0;
};

class McpService {
public:
    virtual ~McpService() = default;
    virtual std::shared_ptr<McpSession> new_session(const std::filesystem::path& project) = 0;
};

// --- Extensions: memory, hooks, skills, sub-agents ---

using ext::HookEntry;

// The run's hooks in running order: the user's, the enabled plugins', then the trusted
// project's.
struct HookSet {
    std::vector<HookEntry> entries;
    void merge(const HookSet& other) { entries.insert(entries.end(), other.entries.begin(), other.entries.end()); }
    bool empty() const { return entries.empty(); }
};

struct ProjectHooks {
    HookSet hooks;
    std::vector<std::filesystem::path> files;
    std::string fingerprint;
};

struct HookRun {
    std::string context;                 // extra context the hooks produced (may be empty)
    std::optional<std::string> refusal;  // set when a hook refused
};

using ext::SkillDef;
using ext::SubagentDef;

class Extensions {
public:
    virtual ~Extensions() = default;
    // The memory section of the system prompt, or none.
    virtual std::optional<std::string> memory_section(bool notes_enabled) = 0;
    // The user's hooks file in the program's home folder.
    virtual HookSet user_hooks() = 0;
    // The hooks of every enabled plugin, merged.
    virtual HookSet plugin_hooks() = 0;
    // The project's hooks, their files and fingerprint.
    virtual ProjectHooks project_hooks(const std::filesystem::path& project) = 0;
    virtual std::vector<SkillDef> skills(const std::optional<std::string>& chat_folder) = 0;
    virtual std::vector<SubagentDef> subagents(const std::optional<std::string>& chat_folder) = 0;
    // Runs the hook commands of `entries` with `input` on their standard input; cancellable.
    virtual boost::asio::awaitable<HookRun> run_hook(std::vector<HookEntry> entries, Json input,
                                                     std::filesystem::path project) = 0;
};

// --- Browser, desktop, documents ---

class BrowserTools {
public:
    virtual ~BrowserTools() = default;
    // One Browser action; the outcome's meta may hold a string "image".
    virtual boost::asio::awaitable<ToolOutcome> browser_tool(std::string chat_id, Json input) = 0;
    // Stores a page screenshot ("image" of a Browser result) as a JPEG attachment; gives the
    // attachment with the picture's width and height.
    struct Screenshot {
        chats::Attachment attachment;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };
    virtual Result<Screenshot> page_screenshot_attachment(const std::filesystem::path& attachments_dir,
                                                          std::string_view image) = 0;
};

// Computer use for one run: the desktop back end and the run's computer-use state. The
// Computer tool holds one process-wide lock around each call, so a control never runs two
// operations at once. The three operations do their blocking work (capture, input, pointer
// reads) on the runtime's blocking pool and never block the awaiting task. The state is
// guarded by its own mutex, held only to read or update it.
class DesktopControl {
public:
    virtual ~DesktopControl() = default;

    struct Capture {
        std::string jpeg;
        std::uint32_t width = 0;  // size of the picture sent
        std::uint32_t height = 0;
    };
    // Screen pixels.
    struct ScreenPoint {
        std::int32_t x = 0;
        std::int32_t y = 0;
        bool operator==(const ScreenPoint&) const = default;
    };
    struct Pointer {
        ScreenPoint at;
        std::uint32_t screen_width = 0;
        std::uint32_t screen_height = 0;
    };
    // The size of a screenshot as sent to the model.
    struct ShotSize {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        bool operator==(const ShotSize&) const = default;
    };

    // The screen as a JPEG fitted for the model, or the capture's error text.
    virtual boost::asio::awaitable<Result<Capture>> capture() = 0;
    // Performs one parsed action whose points are pixels of `shot`. When `last` is known and
    // the pointer has been moved away from it by the user, fails with
    // `computer::user_moved_text` and sends no input. Gives the pointer after the action, or
    // the input layer's error text ("не получилось: …").
    virtual boost::asio::awaitable<Result<ScreenPoint>> perform(computer::ComputerAction action, ShotSize shot,
                                                                std::optional<ScreenPoint> last) = 0;
    // The pointer and the screen's size, or an error text ("не получилось: …").
    virtual boost::asio::awaitable<Result<Pointer>> pointer() = 0;

    // The run's computer-use state: the latest screenshot sent, the pointer left by the
    // latest successful action, and whether the user stopped control for the rest of the run.
    struct State {
        std::optional<ShotSize> shot;
        std::optional<ScreenPoint> last;
        bool stopped = false;
    };
    State state() const
    {
        std::lock_guard held(state_mutex_);
        return state_;
    }
    void set_shot(ShotSize shot)
    {
        std::lock_guard held(state_mutex_);
        state_.shot = shot;
    }
    void set_last(ScreenPoint last)
    {
        std::lock_guard held(state_mutex_);
        state_.last = last;
    }
    // Never undone for the run.
    void stop()
    {
        std::lock_guard held(state_mutex_);
        state_.stopped = true;
    }

private:
    mutable std::mutex state_mutex_;
    State state_;
};

class DesktopService {
public:
    virtual ~DesktopService() = default;
    // A control with a fresh state (no screenshot, no pointer, not stopped) for one run, or
    // none where computer use is not available.
    virtual std::shared_ptr<DesktopControl> make_control() = 0;
};

}  // namespace kavra::agent

namespace kavra::docs {
struct OfficeEditRequest;
struct EditedDocument;
}  // namespace kavra::docs

namespace kavra::agent {

class Documents {
public:
    virtual ~Documents() = default;
    // The document's text; none when it holds no text; or a Russian error text.
    virtual boost::asio::awaitable<Result<std::optional<std::string>>> extract_text(std::filesystem::path path,
                                                                                   std::string bytes) = 0;
    // The Word or Excel document of `request` changed in place, with its text before and
    // after; or the Russian text the Edit tool returns. The file itself is not touched.
    virtual boost::asio::awaitable<Result<docs::EditedDocument>> edit_office(docs::OfficeEditRequest request) = 0;
    // A Word or Excel document built from Markdown content.
    virtual boost::asio::awaitable<Result<std::string>> build_office(std::string kind, std::string markdown) = 0;
};

// --- The run body ---

// What a run's task does with its parameters, host and state: the agent loop in
// production, a scripted body in tests. Gives an error text when the run failed, none when
// it finished; cancellation ends it by an exception at a point of waiting and must not be
// swallowed.
using RunBody = std::function<boost::asio::awaitable<std::optional<std::string>>(
    std::shared_ptr<const RunParams> params, std::shared_ptr<RunHost> host, std::shared_ptr<RunState> state)>;

// The neighbour services of the agent runtime.
struct AgentServices {
    std::shared_ptr<ModelCall> model;
    std::shared_ptr<ProviderResolver> providers;
    std::shared_ptr<SettingsSource> settings;
    std::shared_ptr<Attention> attention;
    std::shared_ptr<SessionControl> session;
    std::shared_ptr<McpService> mcp;
    std::shared_ptr<Extensions> extensions;
    std::shared_ptr<BrowserTools> browser;
    std::shared_ptr<DesktopService> desktop;
    std::shared_ptr<Documents> documents;
    std::shared_ptr<workspace::RemoteRunner> remote;
    RunBody run_body;
};

// The production services over the application's state objects. Members whose subsystem
// is not built yet answer with a Russian "not available" text or nothing.
std::shared_ptr<AgentServices> make_production_services(host::App& app);

}  // namespace kavra::agent
