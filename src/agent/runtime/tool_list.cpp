/*
 * Builds the tool lists of a run and of its single steps. built_in_tools adapts a copy of the
 * shared catalogue to the run's sub-agents, skills and allow-list, and load_mcp_tools connects the
 * MCP servers and turns what they brought into a table of named entries. run_tool_list then joins
 * the two and may add the Computer tool, so the table has to be loaded before it is called. For a
 * step, offered_tools filters that list by mode and account, and server_tools gives the provider's
 * own tools to go with it. While servers connect, the coroutines share one locked McpGathered,
 * which keeps early answers when the wait ends.
 */
#include "agent/runtime/tool_list.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <variant>

#include "agent/runtime/mcp_tool_names.hpp"
#include "agent/runtime/run_params.hpp"
#include "core/text.hpp"
#include "core/within_limit.hpp"
#include "llm/chat_options.hpp"

namespace kavra::agent {

namespace asio = boost::asio;

ToolSpec computer_tool()
{
    Json action{{"type", "string"},
                {"enum",
                 {"screenshot", "left_click", "right_click", "middle_click", "double_click", "triple_click",
                  "mouse_move", "left_click_drag", "type", "key", "scroll", "wait", "cursor_position"}}};
    // One flat set of arguments serves all the actions, so the schema cannot say which action
    // needs which argument. That rule stands only in the descriptions here and in the tool's text
    // below; a change to an action has to be made in the enum and in both texts.
    Json properties{
        {"action", std::move(action)},
        {"coordinate",
         {{"type", "array"}, {"items", {{"type", "number"}}}, {"description", "[x, y] in pixels of the latest screenshot"}}},
        {"start_coordinate",
         {{"type", "array"},
          {"items", {{"type", "number"}}},
          {"description", "For left_click_drag: [x, y] where the drag starts"}}},
        {"text",
         {{"type", "string"},
          {"description", "For type: the text. For key: key or combination. For clicks and scroll: modifier keys to hold"}}},
        {"scroll_direction", {{"type", "string"}, {"enum", {"up", "down", "left", "right"}}}},
        {"scroll_amount", {{"type", "integer"}, {"description", "Wheel notches (default 3)"}}},
        {"duration", {{"type", "number"}, {"description", "For wait: seconds (max 10)"}}},
    };
    std::string description =
        "Control the user's real computer: see the screen and use the mouse and keyboard (main display). Start with "
        "action screenshot: coordinates are pixels of the latest screenshot, (0,0) is its top-left corner. Every "
        "action returns a fresh screenshot — check it before the next step. Actions: screenshot; left_click / "
        "right_click / middle_click / double_click / triple_click {coordinate, text?: modifier keys held during the "
        "click, e.g. ";
    description += "\"shift\"";
    description +=
        "}; mouse_move {coordinate}; left_click_drag {start_coordinate, coordinate}; type {text} (types into the "
        "focused field; \\n presses Return); key {text: a key or combination — ";
    description += "\"Return\", \"Escape\", \"cmd+c\", \"ctrl+shift+t\"";
    description +=
        "; several separated by spaces}; scroll {coordinate, scroll_direction: up|down|left|right, scroll_amount: "
        "wheel notches, default 3}; wait {duration: seconds, max 10}; cursor_position. ";
    description +=
        "The computer runs Linux (X11 desktop): shortcuts use ctrl (ctrl+c, ctrl+v, alt+tab); the Super key is "
        "\"super\" (super opens the app launcher).";
    description +=
        " Prefer shortcuts, the Bash tool and the Browser tool where they can do the job — screen control is slow. "
        "If the user moves the mouse, control stops: then ask the user.";
    // Only `action` is required, because the other arguments depend on it: a screenshot takes
    // none, a drag takes two points.
    return ToolSpec{"Computer", std::move(description),
                    Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", {"action"}}}};
}

std::vector<ToolSpec> built_in_tools(const std::vector<SubagentDef>& subagents, const std::vector<SkillDef>& skills,
                                     const std::optional<std::vector<std::string>>& allowed)
{
    // A copy, since the catalogue is shared by reference and the edits below belong to this run
    // alone.
    std::vector<ToolSpec> tools = tool_catalogue();
    if (!subagents.empty()) {
        for (auto& tool : tools) {
            if (tool.name != "Agent")
                continue;
            tool.description += "\nYour own subagents (pass the name as subagent_type):\n";
            // The enum of the catalogue is replaced as a whole, so the two built-in kinds are
            // listed again before the run's own. With one sub-agent named "tester" it becomes
            // Explore, general-purpose, tester.
            Json kinds = Json::array({"Explore", "general-purpose"});
            for (const auto& def : subagents) {
                tool.description += "- " + def.name + ": " + def.description + "\n";
                kinds.push_back(def.name);
            }
            tool.input_schema["properties"]["subagent_type"]["enum"] = std::move(kinds);
        }
    }
    // Skill is added before the allow-list is applied, so a list that does not name Skill removes
    // it again.
    if (!skills.empty()) {
        std::string description =
            "Load a skill — a folder of instructions for a particular kind of task — and follow them. Call it as soon "
            "as the task matches a skill's description, before doing the work yourself. Available skills:\n";
        for (const auto& skill : skills)
            description += "- " + skill.name + ": " + skill.description + "\n";
        tools.push_back(ToolSpec{"Skill", std::move(description),
                                 Json{{"type", "object"},
                                      {"properties", {{"skill", {{"type", "string"}, {"description", "Skill name"}}}}},
                                      {"required", {"skill"}}}});
    }
    // No list keeps everything, while a list that is present but empty removes every tool here.
    // Names must match exactly, including case, and a listed name that fits no tool has no effect.
    if (allowed) {
        std::erase_if(tools, [&](const ToolSpec& tool) {
            return std::find(allowed->begin(), allowed->end(), tool.name) == allowed->end();
        });
    }
    return tools;
}

McpToolTable mcp_tool_entries(const std::vector<McpTool>& tools)
{
    McpToolTable table;
    // The full names given out so far. The first tool to take a name keeps it, so the order of the
    // input decides which of two clashing tools stays.
    std::set<std::string> taken;
    for (const auto& tool : tools) {
        std::string name = mcp_tool_name(tool.server, tool.name);
        // The set stores its own copy of the name, which leaves `name` free to be moved into the
        // entry below.
        if (!taken.insert(name).second)
            continue;
        table.entries.push_back(McpToolEntry{std::move(name), tool});
    }
    // Set even when there are no entries: an empty table that is loaded means that the run has no
    // MCP tools, not that they are still to come.
    table.loaded = true;
    return table;
}

ToolSpec mcp_tool_spec(const McpToolEntry& entry)
{
    // The server prefix is part of the text that is cut, so a long server name leaves less room
    // for the tool's own description within the 2000 characters.
    const std::string full = "[MCP-сервер «" + entry.tool.server + "»] " + entry.tool.description;
    Json schema = entry.tool.input_schema;
    // An empty object and a null schema both end as {"type": "object"}, the first by the added key
    // and the second by replacement. A "type" that is already there is kept whatever its value.
    if (schema.is_object()) {
        if (!schema.contains("type"))
            schema["type"] = "object";
    } else {
        schema = Json{{"type", "object"}};
    }
    return ToolSpec{entry.name, std::string(text::take_chars(full, 2000)), std::move(schema)};
}

namespace {

// What the MCP connections at the start of a run have brought so far, in the order they
// answered. Locked, since the connections may finish on different threads of the executor.
class McpGathered {
public:
    // The tools of one server are appended under a single lock, so they stay together and in their
    // own order even when two servers answer at the same moment.
    void add(std::vector<McpTool> listed)
    {
        std::lock_guard held(mutex_);
        for (auto& tool : listed)
            tools_.push_back(std::move(tool));
    }
    void fail(std::string error)
    {
        std::lock_guard held(mutex_);
        errors_.push_back(std::move(error));
    }
    // Returns a copy, because the lock ends with the call and a reference would let the caller
    // read the list while a connection still adds to it.
    std::vector<McpTool> tools() const
    {
        std::lock_guard held(mutex_);
        return tools_;
    }
    std::vector<std::string> errors() const
    {
        std::lock_guard held(mutex_);
        return errors_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<McpTool> tools_;
    std::vector<std::string> errors_;
};

// Throws the cancellation when this coroutine was cancelled (time is up, or the run stopped).
asio::awaitable<void> throw_if_cancelled()
{
    // Asks the coroutine's own state instead of looking at the caught error, since a cancelled
    // operation may surface as some other exception.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

// Connects one server and records either its tools or one error line. `name` and `gathered` are
// taken by value because the coroutine starts later than the call that creates it; `session` is a
// reference and must outlive the connection.
asio::awaitable<void> connect_mcp_server(McpSession& session, std::string name,
                                         std::shared_ptr<McpGathered> gathered)
{
    // Three outcomes are kept apart: empty when the call threw, an error result when the server
    // was refused, and a value with the tools.
    std::optional<Result<std::vector<McpTool>>> listed;
    std::string failure;
    try {
        listed.emplace(co_await session.connect_server(name));
    } catch (const std::exception& error) {
        // The text is only stored here, because co_await is not allowed inside a catch handler and
        // the cancellation check has to come before the report.
        failure = error.what();
    }
    // A connection that threw because it was cancelled leaves by the cancellation and reports no
    // failure. Other exceptions go on to the error line below.
    if (!listed) {
        co_await throw_if_cancelled();
    } else if (!*listed) {
        failure = listed->error().message;
    } else {
        gathered->add(std::move(**listed));
        co_return;
    }
    gathered->fail("сервер «" + name + "»: " + failure);
}

asio::awaitable<void> connect_mcp_servers(McpSession& session, std::shared_ptr<McpGathered> gathered)
{
    // Without the names no server can be tried, so this one error stands for the whole session.
    Result<std::vector<std::string>> names = co_await session.server_names();
    if (!names) {
        gathered->fail(names.error().message);
        co_return;
    }
    if (names->empty())
        co_return;
    // The type of a deferred spawn cannot be written by hand, so decltype takes it from a sample
    // call. That call is never evaluated and connects nothing. The group needs its operations in a
    // vector of one type.
    const auto executor = co_await asio::this_coro::executor;
    using Connection = decltype(asio::co_spawn(executor, connect_mcp_server(session, std::string(), gathered),
                                               asio::deferred));
    // Deferred operations do not start when they are created. They start together when the group
    // is waited on.
    std::vector<Connection> connections;
    connections.reserve(names->size());
    for (auto& name : *names)
        connections.push_back(
            asio::co_spawn(executor, connect_mcp_server(session, std::move(name), gathered), asio::deferred));
    // Each connection records its own result; the group only waits for them all, and a
    // cancellation of this wait reaches every connection still under way.
    auto group = asio::experimental::make_parallel_group(std::move(connections));
    // Exceptions of the connections come back as values in the group's result, which is dropped,
    // so one failed server neither throws here nor stops the others.
    co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

// Connects every server of the session at once and waits for all of them. Fails only by
// the cancellation: a failure of its own ends the gathering at once, so that the caller's
// race does not go on waiting for its time limit.
asio::awaitable<void> gather_mcp_tools(McpSession& session, std::shared_ptr<McpGathered> gathered)
{
    std::string failure;
    try {
        co_await connect_mcp_servers(session, gathered);
        co_return;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // Reached only after an exception. The check comes first so that a stop or an expired limit is
    // not written down as a failure of the servers.
    co_await throw_if_cancelled();
    gathered->fail(std::move(failure));
}

}  // namespace

asio::awaitable<McpToolTable> load_mcp_tools(McpSession& session, std::chrono::milliseconds wait)
{
    // One limit for all the servers together, counted from the start of the wait.
    auto gathered = std::make_shared<McpGathered>();
    // The call only creates the coroutine; its body runs once it is awaited as part of the race.
    auto gathering = gather_mcp_tools(session, gathered);
    // The outcome of the race is not needed, since the results lie in `gathered`. With a wait of 5
    // seconds, servers that answered after 1 and 2 seconds have their tools there even if a third
    // never answers.
    auto race = within_limit(std::move(gathering), wait);
    try {
        (void)co_await std::move(race);
    } catch (const std::exception&) {
        // Ended by the cancellation: the run was stopped.
    }
    // A stop of the run cancels the race and with it every connection still under way; it
    // must end the run, not just its MCP tools.
    co_await throw_if_cancelled();
    for (const auto& error : gathered->errors())
        std::fprintf(stderr, "MCP: %s\n", error.c_str());
    // Entries follow the order of the answers, so the order of the tools, and the winner of a name
    // clash, can differ from run to run.
    co_return mcp_tool_entries(gathered->tools());
}

// The allow-list is applied to the built-in tools only; the entries of the table are added whether
// or not it names them.
std::vector<ToolSpec> run_tool_list(const RunParams& params, const McpToolTable& table)
{
    std::vector<ToolSpec> tools = built_in_tools(params.subagents, params.skills, params.allowed_tools);
    for (const auto& entry : table.entries)
        tools.push_back(mcp_tool_spec(entry));
    // Any allow-list leaves Computer out, even one that names it.
    if (params.desktop && !params.allowed_tools)
        tools.push_back(computer_tool());
    return tools;
}

// Filters into a new list and leaves the run's list whole, so a later step in plan mode gets
// ExitPlanMode back.
std::vector<ToolSpec> offered_tools(const std::vector<ToolSpec>& tools, PermissionMode mode, bool service)
{
    std::vector<ToolSpec> out;
    out.reserve(tools.size());
    for (const auto& tool : tools) {
        if (tool.name == "ExitPlanMode" && mode != PermissionMode::plan)
            continue;
        // On the service account server_tools supplies the provider's web_fetch, so leaving this
        // one in would offer two tools for the same job.
        if (tool.name == "WebFetch" && service)
            continue;
        out.push_back(tool);
    }
    return out;
}

// Web search depends on the service flag: with `service` false the result is empty even when
// `web_search` is true.
std::vector<Json> server_tools(bool service, bool web_search)
{
    std::vector<Json> out;
    if (!service)
        return out;
    out.push_back(llm::web_fetch_tool());
    if (web_search)
        out.push_back(llm::web_search_tool());
    return out;
}

}  // namespace kavra::agent
