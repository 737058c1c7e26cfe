/*
 * Keeps one server object for each name and swaps, prunes or empties the set as the configuration
 * changes. The map is touched only under `mutex_`, while disconnecting happens after the mutex is
 * released, because it waits for the server's own connection lock and may suspend. Shared pointers
 * taken under the mutex keep a server alive through that wait. `stop_all` takes another path: it
 * does not disconnect, but kills the children and ends the sessions directly.
 */
#include "mcp/mcp_manager.hpp"

#include "mcp/http_transport.hpp"
#include "mcp/stdio_transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace kavra::mcp {

namespace asio = boost::asio;

McpManager::McpManager(std::filesystem::path home, std::string version, TransportOptions options)
    : home_(std::move(home))
    , version_(std::move(version))
    , options_(std::move(options))
{
    // `stop_all` dereferences this pointer, so it must be set. The options handed to each server
    // carry the same pointer, which lets one call reach the sessions of them all.
    if (!options_.sessions)
        options_.sessions = std::make_shared<OpenSessions>();
}

asio::awaitable<std::shared_ptr<McpServer>> McpManager::server(const McpServerConfig& config)
{
    std::shared_ptr<McpServer> old;
    // Built before the lock is taken, so the lookup and the replacement fit in one locked section.
    // Construction only stores the settings and starts nothing; the object is simply discarded
    // when an equal server is registered.
    auto fresh = std::make_shared<McpServer>(config.clone(), options_);
    {
        std::lock_guard held(mutex_);
        auto it = servers_.find(config.name);
        // A disabled configuration never matches, even an equal one, so switching a server off
        // always reaches the disconnect below.
        if (it != servers_.end() && !config.disabled && McpServerConfig::eq(it->second->config(), config))
            co_return it->second;
        if (it != servers_.end())
            old = std::exchange(it->second, fresh);
        else
            servers_.emplace(config.name, fresh);
    }
    // The map already holds the new server here, so a `find` during this wait returns the new one.
    if (old) {
        std::optional<std::string> reason;
        if (!config.disabled)
            reason = "конфигурация изменена";
        co_await old->disconnect(std::move(reason));
    }
    co_return fresh;
}

asio::awaitable<void> McpManager::retain(const McpServerSet& servers)
{
    std::vector<std::pair<std::shared_ptr<McpServer>, std::optional<std::string>>> dropped;
    {
        std::lock_guard held(mutex_);
        for (const auto& [name, server] : servers_) {
            auto wanted = servers.find(name);
            if (wanted != servers.end() && !wanted->second.disabled &&
                McpServerConfig::eq(wanted->second, server->config()))
                continue;
            // The reason decides what the user sees: `McpServer::disconnect` turns a text into the
            // status "error" and no text into "disconnected". Only a changed server gets a text;
            // one that was removed or disabled does not.
            std::optional<std::string> reason;
            if (wanted != servers.end() && !wanted->second.disabled)
                reason = "конфигурация изменена";
            dropped.emplace_back(server, std::move(reason));
        }
    }
    for (auto& [server, reason] : dropped) {
        co_await server->disconnect(std::move(reason));
        // Taken anew for each server and released at the end of the loop body, so it is not held
        // during the next `co_await`.
        std::lock_guard held(mutex_);
        auto it = servers_.find(server->config().name);
        // Only this very server: a newer one may have taken the name meanwhile.
        if (it != servers_.end() && it->second == server)
            servers_.erase(it);
    }
}

asio::awaitable<void> McpManager::remove(const std::string& name)
{
    std::shared_ptr<McpServer> old;
    {
        std::lock_guard held(mutex_);
        auto it = servers_.find(name);
        if (it == servers_.end())
            co_return;
        // Unlike in `retain`, the entry leaves the map before the wait, so the name is free at
        // once.
        old = std::move(it->second);
        servers_.erase(it);
    }
    co_await old->disconnect(std::nullopt);
}

std::vector<std::string> McpManager::names() const
{
    std::lock_guard held(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, server] : servers_)
        out.push_back(name);
    return out;
}

std::shared_ptr<McpServer> McpManager::find(const std::string& name) const
{
    std::lock_guard held(mutex_);
    auto it = servers_.find(name);
    return it == servers_.end() ? nullptr : it->second;
}

void McpManager::stop_all()
{
    // The servers are moved out so that their release happens at the return, outside the mutex and
    // after the sessions were ended.
    std::map<std::string, std::shared_ptr<McpServer>> servers;
    {
        std::lock_guard held(mutex_);
        servers.swap(servers_);
    }
    // Connects may hold their locks for a long time; the children go without waiting for them.
    kill_all_stdio_children();
    // Before the servers above are let go: releasing a transport forgets its session, which
    // the server would otherwise keep until it times it out.
    options_.sessions->end_all(options_.exit_session_end);
}

asio::awaitable<void> connect_in_background(std::shared_ptr<McpServer> server, std::string version)
{
    // The lambda captures nothing and takes its arguments by value: they live in the coroutine's
    // frame, which outlasts both the lambda and this function.
    auto run = [](std::shared_ptr<McpServer> held, std::string text) -> asio::awaitable<void> {
        (void)co_await held->connect(std::move(text));
    };
    asio::co_spawn(co_await asio::this_coro::executor, run(std::move(server), std::move(version)), asio::detached);
}

asio::awaitable<Result<std::vector<McpTool>>> connect_for_run(std::shared_ptr<McpServer> server, std::string version)
{
    auto connected = co_await server->connect(std::move(version));
    if (!connected)
        co_return connected.error();
    // This list is the caller's own copy; the server keeps its cached one.
    co_return std::move(connected->tools);
}

}  // namespace kavra::mcp
