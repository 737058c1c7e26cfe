/*
 * Takes one MCP server from its configuration to an open transport with a full tool list, and
 * back. `connect` waits for `connection_lock_`, then `connect_locked` starts the transport,
 * performs the initialize exchange and reads the tool pages. That lock guards `transport_` and
 * `tools_`. The status, error and `listed_` are kept apart under `status_mutex_`, so readers get
 * them without waiting for a connect that may take long.
 */
#include "mcp/mcp_server.hpp"

#include "core/text.hpp"

namespace kavra::mcp {

namespace asio = boost::asio;

namespace {

constexpr int max_tool_pages = 100;
constexpr const char* protocol_version = "2025-06-18";

}  // namespace

std::string sanitize_name_chars(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    std::size_t pos = 0;
    while (pos < name.size()) {
        const auto ch = text::decode_at(name, pos);
        const char c = name[pos];
        // A character of several bytes becomes one underscore, not one for each byte: "a.b é"
        // gives "a_b__". Different names can therefore end up equal, as "a.b" and "a_b" do.
        const bool keep = ch.length == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                             (c >= '0' && c <= '9') || c == '-');
        out += keep ? c : '_';
        pos += ch.length;
    }
    return out;
}

std::optional<std::vector<McpTool>> tools_of_page(const std::string& server, const Json& result)
{
    // Nothing is returned only when there is no "tools" array at all, which the caller treats as a
    // failed connect. An empty array is a valid page, and an item without a string name is skipped
    // without spoiling the others.
    if (!result.is_object())
        return std::nullopt;
    auto listed = result.find("tools");
    if (listed == result.end() || !listed->is_array())
        return std::nullopt;
    std::vector<McpTool> tools;
    for (const Json& item : *listed) {
        if (!item.is_object())
            continue;
        auto name = item.find("name");
        if (name == item.end() || !name->is_string())
            continue;
        McpTool tool;
        tool.server = server;
        tool.name = name->get<std::string>();
        if (auto description = item.find("description"); description != item.end() && description->is_string())
            tool.description = description->get<std::string>();
        if (auto schema = item.find("inputSchema"); schema != item.end())
            tool.input_schema = *schema;
        const Json::json_pointer hint("/annotations/readOnlyHint");
        // `contains` must come first, since `at` throws on a path that does not exist. A hint that
        // is not a boolean leaves the field's default.
        if (item.contains(hint) && item.at(hint).is_boolean())
            tool.read_only = item.at(hint).get<bool>();
        tools.push_back(std::move(tool));
    }
    return tools;
}

McpServer::McpServer(McpServerConfig config, TransportOptions options)
    : config_(std::move(config))
    , options_(options)
{
}

std::string McpServer::status() const
{
    std::lock_guard held(status_mutex_);
    return status_;
}

std::optional<std::string> McpServer::error() const
{
    std::lock_guard held(status_mutex_);
    return error_;
}

std::optional<std::vector<McpTool>> McpServer::tools() const
{
    std::lock_guard held(status_mutex_);
    return listed_;
}

void McpServer::set_status(std::string status)
{
    std::lock_guard held(status_mutex_);
    status_ = std::move(status);
}

asio::awaitable<Result<McpConnected>> McpServer::connect(std::string version)
{
    // Tested before the lock as well, so a disabled server answers at once instead of queueing
    // behind another connect.
    if (config_.disabled) {
        set_status("disabled");
        co_return Error("сервер выключен");
    }
    // Written before the wait, so the list shows a connect that waits behind another one.
    set_status("connecting");
    // Declared outside the `try` so that the lock is still held in the handler: the status is put
    // right before the next waiting connect can go on.
    AsyncLock::Held held;
    try {
        held = co_await connection_lock_.acquire();
        co_return co_await connect_locked(std::move(version));
    } catch (...) {
        // A stopped run: whatever this connect started is released with its frame.
        {
            std::lock_guard status(status_mutex_);
            // Another connect may have finished while this one waited for the lock; its
            // "connected" or "error" must stay.
            if (status_ == "connecting")
                status_ = "disconnected";
        }
        throw;
    }
}

asio::awaitable<Result<McpConnected>> McpServer::connect_locked(std::string version)
{
    if (config_.disabled) {
        set_status("disabled");
        co_return Error("сервер выключен");
    }
    // A connect that waited behind a successful one ends here and shares its transport. The status
    // is written again because `connect` has already replaced it with "connecting".
    if (transport_ && tools_) {
        set_status("connected");
        co_return McpConnected{transport_, *tools_};
    }
    // The member is emptied before the wait, so a run stopped during the close leaves no
    // half-closed transport to be reused.
    if (auto stale = std::exchange(transport_, nullptr))
        co_await stale->close();
    tools_.reset();

    // Records a failure for the readers and builds the caller's error from the same text. It
    // closes nothing: where a transport was started, the caller closes it first.
    auto fail = [this](std::string text) -> Error {
        std::lock_guard held(status_mutex_);
        status_ = "error";
        error_ = text;
        listed_.reset();
        return Error(std::move(text));
    };

    auto started = co_await start_transport(config_, version, options_);
    if (!started)
        co_return fail(started.error().message);
    // Released, not kept, on every failure below: that stops a stdio child.
    std::shared_ptr<McpTransport> transport = std::move(*started);
    // Given to each exchange separately, not to the connect as a whole. With 60 s and three pages
    // of tools there are five exchanges, so the limits add up to 300 s.
    const auto timeout = config_.timeout;

    Json initialize{{"protocolVersion", protocol_version},
                    {"capabilities", Json::object()},
                    {"clientInfo", {{"name", "kavra"}, {"version", version}}}};
    auto initialized = co_await transport->request("initialize", std::move(initialize), timeout);
    if (!initialized) {
        co_await transport->close();
        co_return fail("initialize MCP: " + initialized.error().message);
    }
    // The protocol wants this notification after the answer to "initialize" and before ordinary
    // requests such as "tools/list".
    auto notified = co_await transport->notify("notifications/initialized", std::nullopt, timeout);
    if (!notified) {
        co_await transport->close();
        co_return fail(notified.error().message);
    }

    std::vector<McpTool> tools;
    std::optional<std::string> cursor;
    for (int page = 0;; ++page) {
        // Reached with `page` at 100 only after 100 answers that each named a next page. Without
        // this bound a server that keeps returning a cursor would hold the connection lock
        // forever.
        if (page == max_tool_pages) {
            co_await transport->close();
            co_return fail("tools/list: больше 100 страниц");
        }
        // The first request goes without parameters; later ones carry the cursor of the page
        // before.
        std::optional<Json> params;
        if (cursor)
            params = Json{{"cursor", *cursor}};
        auto listed = co_await transport->request("tools/list", std::move(params), timeout);
        if (!listed) {
            co_await transport->close();
            co_return fail(listed.error().message);
        }
        auto page_tools = tools_of_page(config_.name, *listed);
        if (!page_tools) {
            co_await transport->close();
            co_return fail("tools/list: нет массива tools");
        }
        tools.insert(tools.end(), std::make_move_iterator(page_tools->begin()),
                     std::make_move_iterator(page_tools->end()));
        // Cleared first, so that a missing, empty or non-string "nextCursor" ends the loop instead
        // of asking for the same page again. The result is known to be an object, since
        // `tools_of_page` accepted it.
        cursor.reset();
        if (auto next = listed->find("nextCursor");
            next != listed->end() && next->is_string() && !next->get_ref<const std::string&>().empty())
            cursor = next->get<std::string>();
        if (!cursor)
            break;
    }

    // Stored only once every page has arrived. A failure or a stop before this point leaves both
    // members empty, and the next connect starts from the beginning.
    transport_ = transport;
    tools_ = tools;
    {
        std::lock_guard held(status_mutex_);
        status_ = "connected";
        error_.reset();
        listed_ = tools;
    }
    co_return McpConnected{std::move(transport), std::move(tools)};
}

asio::awaitable<void> McpServer::disconnect(std::optional<std::string> reason)
{
    // Waits for a running connect to finish, then closes what it opened.
    AsyncLock::Held held = co_await connection_lock_.acquire();
    if (auto transport = std::exchange(transport_, nullptr))
        co_await transport->close();
    tools_.reset();
    std::lock_guard status(status_mutex_);
    // With a reason the server shows as "error" with that text; without one it is "disconnected"
    // and an earlier error is cleared. A later `connect` may open it again.
    status_ = reason ? "error" : "disconnected";
    error_ = std::move(reason);
    listed_.reset();
}

}  // namespace kavra::mcp
