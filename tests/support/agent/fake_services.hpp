#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/runtime/agent_services.hpp"
#include "docs/edit/edit_office_document.hpp"
#include "computer/computer_action.hpp"
#include "support/agent/scripted_model.hpp"

// Fakes of the agent runtime's neighbour services, for every agent test program.
namespace kavra::test {

// Resolves the ids it was given; any other id fails as the provider store would.
class FakeProviders final : public agent::ProviderResolver {
public:
    void add(const std::string& id, llm::ProviderTarget target);
    // A provider at http://127.0.0.1/ in the Anthropic format (local host).
    void add_local(const std::string& id);
    boost::asio::awaitable<Result<llm::ProviderTarget>> resolve(std::string provider_id) override;
    std::vector<std::string> asked() const;

    // Every resolve from now on waits (after noting its id in `asked`) until `release`, so a
    // run start stays in its starting phase for as long as the test needs.
    void hold();
    void release();

private:
    struct Gate;
    mutable std::mutex mutex_;
    std::map<std::string, llm::ProviderTarget> targets_;
    std::vector<std::string> asked_;
    bool held_ = false;
    std::shared_ptr<Gate> gate_;  // made by the first held resolve; closing it lets every one go
};

class FakeSettings final : public agent::SettingsSource {
public:
    void set(AppSettings settings);
    AppSettings get() override;
    int reads() const { return reads_.load(); }

private:
    std::mutex mutex_;
    AppSettings settings_;
    std::atomic<int> reads_{0};
};

// Records notifications; the focus is what the test sets.
class FakeAttention final : public agent::Attention {
public:
    std::atomic<bool> focused{false};
    bool window_focused() override { return focused.load(); }
    void notify(std::string title, std::string body) override;
    std::vector<std::pair<std::string, std::string>> shown() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> shown_;
};

class FakeSession final : public agent::SessionControl {
public:
    std::atomic<int> sign_outs{0};
    void sign_out() override { ++sign_outs; }
};

class FakeMcp final : public agent::McpService {
public:
    std::shared_ptr<agent::McpSession> new_session(const std::filesystem::path& project) override;
    std::vector<std::filesystem::path> projects() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> projects_;
};

// One hook entry of an event; a non-empty matcher is compiled as the hook files compile it.
inline agent::HookEntry make_hook(std::string event, std::string matcher = "", std::string command = "")
{
    agent::HookEntry entry;
    entry.event = std::move(event);
    entry.command = std::move(command);
    if (!matcher.empty()) {
        entry.pattern = *ext::HookPattern::compile(matcher);
        entry.matcher = std::move(matcher);
    }
    return entry;
}

// Extensions with values the test sets and a hook runner that records its calls.
class FakeExtensions final : public agent::Extensions {
public:
    struct HookCall {
        std::vector<agent::HookEntry> entries;
        Json input;
        std::filesystem::path project;
    };

    std::optional<std::string> memory;
    agent::HookSet user;
    agent::HookSet plugins;
    agent::ProjectHooks project;
    std::vector<agent::SkillDef> skill_list;
    std::vector<agent::SubagentDef> subagent_list;
    agent::HookRun hook_answer;

    std::optional<std::string> memory_section(bool notes_enabled) override;
    agent::HookSet user_hooks() override { return user; }
    agent::HookSet plugin_hooks() override { return plugins; }
    agent::ProjectHooks project_hooks(const std::filesystem::path&) override { return project; }
    std::vector<agent::SkillDef> skills(const std::optional<std::string>&) override { return skill_list; }
    std::vector<agent::SubagentDef> subagents(const std::optional<std::string>&) override { return subagent_list; }
    boost::asio::awaitable<agent::HookRun> run_hook(std::vector<agent::HookEntry> entries, Json input,
                                                    std::filesystem::path project) override;
    std::vector<HookCall> hook_calls() const;
    std::vector<bool> memory_asks() const;

private:
    mutable std::mutex mutex_;
    std::vector<HookCall> calls_;
    std::vector<bool> memory_asks_;
};

class FakeBrowser final : public agent::BrowserTools {
public:
    boost::asio::awaitable<agent::ToolOutcome> browser_tool(std::string chat_id, Json input) override;
    Result<Screenshot> page_screenshot_attachment(const std::filesystem::path&, std::string_view) override;
};

// Every control it makes shares one scripted desktop: a screen of `screen` size whose
// capture answers `shot`, actions that answer `action_error` or leave the pointer at
// `pointer`. Each operation notes when it enters and leaves (and yields in between, so
// operations of two runs would interleave if nothing kept them apart).
class FakeDesktopService final : public agent::DesktopService {
public:
    struct Performed {
        computer::ComputerAction action;
        agent::DesktopControl::ShotSize shot;
        std::optional<agent::DesktopControl::ScreenPoint> last;
    };
    // What the desktop answers; the test sets it before the calls.
    struct Script {
        agent::DesktopControl::ShotSize shot{1280, 800};
        agent::DesktopControl::ShotSize screen{1280, 800};
        agent::DesktopControl::ScreenPoint pointer{0, 0};
        std::optional<std::string> capture_error;
        std::optional<std::string> action_error;
        std::optional<std::string> pointer_error;
    };

    std::atomic<int> made{0};
    std::shared_ptr<agent::DesktopControl> make_control() override;

    void set(Script script);
    Script script() const;
    // "enter capture", "leave capture", "enter perform", … in order, across every control.
    std::vector<std::string> journal() const;
    // The most operations that were running at one time.
    int most_at_once() const;
    std::vector<Performed> performed() const;

    // For the controls.
    void enter(const std::string& operation);
    void leave(const std::string& operation);
    void note(Performed performed);

private:
    mutable std::mutex mutex_;
    Script script_;
    std::vector<std::string> journal_;
    std::vector<Performed> performed_;
    int running_ = 0;
    int most_ = 0;
};

class FakeDocuments final : public agent::Documents {
public:
    // Gives the bytes themselves as the text unless `extract` is set.
    boost::asio::awaitable<Result<std::optional<std::string>>> extract_text(std::filesystem::path, std::string) override;
    std::function<Result<std::optional<std::string>>(const std::filesystem::path&, const std::string&)> extract;
    // Replaces the first `old_string` in the bytes themselves, which stand for the text before
    // and after as well; fails with "не найдено". Keeps the requests it saw.
    boost::asio::awaitable<Result<docs::EditedDocument>> edit_office(docs::OfficeEditRequest request) override;
    std::vector<docs::OfficeEditRequest> edit_requests;
    boost::asio::awaitable<Result<std::string>> build_office(std::string, std::string) override;
};

// The whole set, with typed handles on every fake. `services` shares them.
struct FakeAgentServices {
    std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
    std::shared_ptr<FakeProviders> providers = std::make_shared<FakeProviders>();
    std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
    std::shared_ptr<FakeAttention> attention = std::make_shared<FakeAttention>();
    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
    std::shared_ptr<FakeMcp> mcp = std::make_shared<FakeMcp>();
    std::shared_ptr<FakeExtensions> extensions = std::make_shared<FakeExtensions>();
    std::shared_ptr<FakeBrowser> browser = std::make_shared<FakeBrowser>();
    std::shared_ptr<FakeDesktopService> desktop = std::make_shared<FakeDesktopService>();
    std::shared_ptr<FakeDocuments> documents = std::make_shared<FakeDocuments>();
    std::shared_ptr<workspace::RemoteRunner> remote;  // a LocalShRunner when the test needs one

    // The services with these fakes and `body` as the run body (none: a body that ends at once).
    std::shared_ptr<agent::AgentServices> make(agent::RunBody body = {}) const;
};

}  // namespace kavra::test
