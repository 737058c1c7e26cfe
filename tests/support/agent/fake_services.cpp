/*
 * Fakes for the services that an agent run talks to: they give scripted or fixed answers and
 * several record what they were asked. FakeAgentServices::make puts them into the set that the
 * agent uses, so a test can change a script or read a record while a run is using the same object.
 * Records shared with a run's task are guarded by a mutex that is not held while a coroutine is
 * suspended. Two fakes also shape timing: the provider lookup can be held until the test releases
 * it, and desktop operations give way to other tasks so that overlaps become visible.
 */
#include "support/agent/fake_services.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "core/url.hpp"

namespace kavra::test {

// A channel that nothing is ever sent on: its waits end when it is closed. Thread-safe, so
// the test thread may close it while a run's task waits.
struct FakeProviders::Gate {
    explicit Gate(boost::asio::any_io_executor executor)
        : channel(std::move(executor))
    {
    }
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

void FakeProviders::add(const std::string& id, llm::ProviderTarget target)
{
    // Adding an id again replaces its target; lookups that have already returned keep the copy
    // they got.
    std::lock_guard held(mutex_);
    targets_.insert_or_assign(id, std::move(target));
}

// The target is a loopback address, so it names no outside host. If the address did not parse,
// nothing would be added and a later lookup would report the provider as not found.
void FakeProviders::add_local(const std::string& id)
{
    auto url = Url::parse("http://127.0.0.1:9/");
    if (!url)
        return;
    add(id, llm::ProviderTarget{.base_url = *url, .format = llm::ApiFormat::anthropic});
}

// Notes the request, waits if lookups are held, and only then searches the targets. A test can
// therefore see the id in asked() while the run is still waiting, and a target added during the
// hold is found.
boost::asio::awaitable<Result<llm::ProviderTarget>> FakeProviders::resolve(std::string provider_id)
{
    auto executor = co_await boost::asio::this_coro::executor;
    // This copy keeps the channel alive for the waiter after release() has dropped the member. The
    // inner block ends the lock before the wait; with the mutex held across it, release() could
    // not get in to end the wait.
    std::shared_ptr<Gate> gate;
    {
        std::lock_guard held(mutex_);
        asked_.push_back(provider_id);
        if (held_) {
            // The channel needs an executor and hold() has none, so the first lookup that has to
            // wait creates the gate from its own. Later ones wait on the same gate.
            if (!gate_)
                gate_ = std::make_shared<Gate>(executor);
            gate = gate_;
        }
    }
    // Closing the channel ends the wait with an error code. as_tuple hands that back as a value
    // instead of throwing, and it is ignored because being closed is the normal end here.
    if (gate)
        (void)co_await gate->channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::lock_guard held(mutex_);
    auto it = targets_.find(provider_id);
    if (it == targets_.end())
        co_return Error(ErrorCode::not_found, "провайдер не найден — возможно, его удалили");
    co_return it->second;
}

std::vector<std::string> FakeProviders::asked() const
{
    std::lock_guard held(mutex_);
    return asked_;
}

void FakeProviders::hold()
{
    std::lock_guard held(mutex_);
    held_ = true;
}

// Closing wakes all lookups that wait on the gate, and one that has copied the gate but not yet
// begun to wait gets through as well. The gate is then dropped, so that the next hold() starts
// with an open channel; a closed one would let everything pass at once.
void FakeProviders::release()
{
    std::lock_guard held(mutex_);
    held_ = false;
    if (gate_)
        gate_->channel.close();
    gate_.reset();
}

void FakeSettings::set(AppSettings settings)
{
    std::lock_guard held(mutex_);
    settings_ = std::move(settings);
}

AppSettings FakeSettings::get()
{
    ++reads_;
    std::lock_guard held(mutex_);
    return settings_;
}

void FakeAttention::notify(std::string title, std::string body)
{
    std::lock_guard held(mutex_);
    shown_.emplace_back(std::move(title), std::move(body));
}

std::vector<std::pair<std::string, std::string>> FakeAttention::shown() const
{
    std::lock_guard held(mutex_);
    return shown_;
}

namespace {

// A session with an empty server list. Connecting or calling a tool by name still gives an
// ordinary error result, so a run that tries it can go on and handle it.
class EmptyMcpSession final : public agent::McpSession {
public:
    boost::asio::awaitable<Result<std::vector<std::string>>> server_names() override
    {
        co_return std::vector<std::string>{};
    }
    boost::asio::awaitable<Result<std::vector<agent::McpTool>>> connect_server(std::string name) override
    {
        co_return Error("нет сервера «" + name + "»");
    }
    boost::asio::awaitable<Result<Json>> call_tool(std::string server, std::string, Json) override
    {
        co_return Error("нет сервера «" + server + "»");
    }
};

}  // namespace

std::shared_ptr<agent::McpSession> FakeMcp::new_session(const std::filesystem::path& project)
{
    std::lock_guard held(mutex_);
    projects_.push_back(project);
    // Each call gives a separate session, and the list of projects shows how many were asked for
    // and in what order.
    return std::make_shared<EmptyMcpSession>();
}

std::vector<std::filesystem::path> FakeMcp::projects() const
{
    std::lock_guard held(mutex_);
    return projects_;
}

// The flag is only recorded; the answer is the same text whether notes are on or off.
std::optional<std::string> FakeExtensions::memory_section(bool notes_enabled)
{
    std::lock_guard held(mutex_);
    memory_asks_.push_back(notes_enabled);
    return memory;
}

// No hook command is started: the call is recorded and the prepared answer returned. A coroutine
// of this kind begins when it is awaited, so the record appears then. Holding the lock to the end
// is fine, as nothing suspends in between.
boost::asio::awaitable<agent::HookRun> FakeExtensions::run_hook(std::vector<agent::HookEntry> entries, Json input,
                                                                std::filesystem::path project)
{
    std::lock_guard held(mutex_);
    calls_.push_back(HookCall{std::move(entries), std::move(input), std::move(project)});
    co_return hook_answer;
}

std::vector<FakeExtensions::HookCall> FakeExtensions::hook_calls() const
{
    std::lock_guard held(mutex_);
    return calls_;
}

std::vector<bool> FakeExtensions::memory_asks() const
{
    std::lock_guard held(mutex_);
    return memory_asks_;
}

boost::asio::awaitable<agent::ToolOutcome> FakeBrowser::browser_tool(std::string, Json input)
{
    // The input comes back inside the answer, so a test can tell from the outcome which arguments
    // reached the browser.
    co_return agent::ToolOutcome::ok("браузер: " + dump_compact(input));
}

Result<agent::BrowserTools::Screenshot> FakeBrowser::page_screenshot_attachment(const std::filesystem::path&,
                                                                               std::string_view)
{
    return Error("нет снимка");
}

namespace {

// Lets every other ready task run, as the blocking pool's round trip would.
boost::asio::awaitable<void> fake_desktop_yield()
{
    for (int i = 0; i < 3; ++i)
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// Each operation enters, gives way, reads the script and leaves, in that order. Other calls can
// come in during the pause, which is what the journal and the peak count show. The script is read
// after the pause, so a change made meanwhile already applies.
class ScriptedDesktop final : public agent::DesktopControl {
public:
    // The service outlives every run of a test.
    explicit ScriptedDesktop(FakeDesktopService& service) : service_(&service) {}

    boost::asio::awaitable<Result<Capture>> capture() override
    {
        service_->enter("capture");
        co_await fake_desktop_yield();
        const auto script = service_->script();
        // Leaves before the error is looked at, so a scripted failure does not stay counted as
        // running.
        service_->leave("capture");
        if (script.capture_error)
            co_return Error(*script.capture_error);
        co_return Capture{"jpeg", script.shot.width, script.shot.height};
    }
    boost::asio::awaitable<Result<ScreenPoint>> perform(computer::ComputerAction action, ShotSize shot,
                                                        std::optional<ScreenPoint> last) override
    {
        service_->enter("perform");
        co_await fake_desktop_yield();
        const auto script = service_->script();
        // The action is noted even when the script makes it fail: with action_error set,
        // performed() still grows by one and the caller gets the error. On success the answer is
        // the scripted pointer, whatever the action was.
        service_->note(FakeDesktopService::Performed{std::move(action), shot, last});
        service_->leave("perform");
        if (script.action_error)
            co_return Error(*script.action_error);
        co_return script.pointer;
    }
    boost::asio::awaitable<Result<Pointer>> pointer() override
    {
        service_->enter("pointer");
        co_await fake_desktop_yield();
        const auto script = service_->script();
        service_->leave("pointer");
        if (script.pointer_error)
            co_return Error(*script.pointer_error);
        co_return Pointer{script.pointer, script.screen.width, script.screen.height};
    }

private:
    FakeDesktopService* service_;
};

}  // namespace

std::shared_ptr<agent::DesktopControl> FakeDesktopService::make_control()
{
    ++made;
    // The control keeps a plain pointer to this service, so the service must outlive every control
    // it hands out.
    return std::make_shared<ScriptedDesktop>(*this);
}

// Replaces the whole script: a field that the caller does not set goes back to its default and
// does not keep the earlier value.
void FakeDesktopService::set(Script script)
{
    std::lock_guard held(mutex_);
    script_ = std::move(script);
}

FakeDesktopService::Script FakeDesktopService::script() const
{
    std::lock_guard held(mutex_);
    return script_;
}

std::vector<std::string> FakeDesktopService::journal() const
{
    std::lock_guard held(mutex_);
    return journal_;
}

// The highest number of operations that were open together; 1 means that they all ran in turn.
int FakeDesktopService::most_at_once() const
{
    std::lock_guard held(mutex_);
    return most_;
}

std::vector<FakeDesktopService::Performed> FakeDesktopService::performed() const
{
    std::lock_guard held(mutex_);
    return performed_;
}

void FakeDesktopService::enter(const std::string& operation)
{
    std::lock_guard held(mutex_);
    journal_.push_back("enter " + operation);
    // The count goes up first and is then compared. For enter, enter, leave, enter the running
    // count is 1, 2, 1, 2 and the peak stays 2.
    most_ = std::max(most_, ++running_);
}

void FakeDesktopService::leave(const std::string& operation)
{
    std::lock_guard held(mutex_);
    journal_.push_back("leave " + operation);
    // Only the running count goes down; the peak is kept for the whole life of the service.
    --running_;
}

void FakeDesktopService::note(Performed performed)
{
    std::lock_guard held(mutex_);
    performed_.push_back(std::move(performed));
}

// With no function set by the test, the bytes themselves are the text, so a plain string can play
// any document.
boost::asio::awaitable<Result<std::optional<std::string>>> FakeDocuments::extract_text(std::filesystem::path path,
                                                                                       std::string bytes)
{
    if (extract)
        co_return extract(path, bytes);
    co_return std::optional<std::string>(bytes);
}

// Edits the bytes as plain text and replaces the first match only: in "a b a", changing "a" to "c"
// gives "c b a". The request is recorded before the search, so edits that find nothing are listed
// too.
boost::asio::awaitable<Result<docs::EditedDocument>> FakeDocuments::edit_office(docs::OfficeEditRequest request)
{
    edit_requests.push_back(request);
    auto at = request.bytes.find(request.old_string);
    if (at == std::string::npos)
        co_return Error("не найдено");
    docs::EditedDocument edited;
    // The earlier text is copied before the next line moves the bytes out of the request; in the
    // other order it could come out empty.
    edited.text_before = request.bytes;
    edited.bytes = std::move(request.bytes);
    edited.bytes.replace(at, request.old_string.size(), request.new_string);
    edited.text_after = edited.bytes;
    co_return edited;
}

boost::asio::awaitable<Result<std::string>> FakeDocuments::build_office(std::string, std::string markdown)
{
    co_return markdown;
}

// Every call makes a new set, but the members point to the same fakes, so scripts and records
// carry over from one set to the next.
std::shared_ptr<agent::AgentServices> FakeAgentServices::make(agent::RunBody body) const
{
    auto services = std::make_shared<agent::AgentServices>();
    services->model = model;
    services->providers = providers;
    services->settings = settings;
    services->attention = attention;
    services->session = session;
    services->mcp = mcp;
    services->extensions = extensions;
    services->browser = browser;
    services->desktop = desktop;
    services->documents = documents;
    services->remote = remote;
    if (body) {
        services->run_body = std::move(body);
    } else {
        // Without a run body the run ends at once with an empty result and touches no service, for
        // tests that need only what surrounds a run.
        services->run_body = [](std::shared_ptr<const agent::RunParams>, std::shared_ptr<agent::RunHost>,
                                std::shared_ptr<agent::RunState>) -> boost::asio::awaitable<std::optional<std::string>> {
            co_return std::nullopt;
        };
    }
    return services;
}

}  // namespace kavra::test
