/*
 * Serves a run's MCP steps from the server registry shared by the whole program. The service
 * creates a session per project folder, and a session holds only the registry and that folder.
 * Each step first works out the effective servers afresh, then looks up the one it needs, gets its
 * object from the registry and connects. Problems come back as error results, and a tool call does
 * not depend on the session having listed or connected servers before.
 */
#include "agent/runtime/mcp_registry_session.hpp"

#include <cstdio>

#include "mcp/mcp_manager.hpp"

namespace kavra::agent {

namespace asio = boost::asio;

namespace {

class RegistrySession final : public McpSession {
public:
    RegistrySession(std::shared_ptr<mcp::McpManager> registry, std::filesystem::path project)
        : registry_(std::move(registry))
        , project_(std::move(project))
    {
    }

    asio::awaitable<Result<std::vector<std::string>>> server_names() override
    {
        auto servers = effective();
        if (!servers)
            co_return servers.error();
        // The registry gets the full set, switched-off servers included; those are left out only
        // from the names returned below.
        co_await registry_->retain(*servers);
        std::vector<std::string> names;
        for (const auto& [name, config] : *servers)
            if (!config.disabled)
                names.push_back(name);
        co_return names;
    }

    asio::awaitable<Result<std::vector<McpTool>>> connect_server(std::string name) override
    {
        auto servers = effective();
        if (!servers)
            co_return servers.error();
        // The name is looked up again because the configuration may have changed since the names
        // were listed. The iterator points into the local set, which therefore has to live across
        // the awaits below.
        auto config = servers->find(name);
        if (config == servers->end())
            co_return Error("MCP-сервер «" + name + "» не найден");
        auto server = co_await registry_->server(config->second);
        co_return co_await mcp::connect_for_run(std::move(server), registry_->version());
    }

    asio::awaitable<Result<Json>> call_tool(std::string server_name, std::string tool, Json arguments) override
    {
        auto servers = effective();
        if (!servers)
            co_return servers.error();
        co_await registry_->retain(*servers);
        auto config = servers->find(server_name);
        if (config == servers->end())
            co_return Error("MCP-сервер «" + server_name + "» не найден");
        // Checked before a server object is requested, so a call to a switched-off server ends
        // without connecting.
        if (config->second.disabled)
            co_return Error("MCP-сервер «" + server_name + "» выключен");
        auto server = co_await registry_->server(config->second);
        auto connected = co_await server->connect(registry_->version());
        if (!connected)
            co_return connected.error();
        // The tool must be in the list that came with this connection; an unknown name ends here
        // and no request is sent.
        bool listed = false;
        for (const auto& known : connected->tools)
            listed = listed || known.name == tool;
        if (!listed)
            co_return Error("на MCP-сервере «" + server_name + "» нет инструмента «" + tool + "»");
        Json params{{"name", tool}, {"arguments", std::move(arguments)}};
        // The time limit is the one from this server's own configuration.
        auto result = co_await connected->transport->request("tools/call", std::move(params), config->second.timeout);
        if (!result) {
            // The next call starts a fresh connection instead of reusing a dead one.
            co_await server->disconnect(result.error().message);
            co_return result.error();
        }
        co_return std::move(*result);
    }

private:
    // Read again for every step, so a server switched off mid-run is seen at its next call.
    Result<mcp::McpServerSet> effective() const
    {
        // A failure to collect the servers is printed to stderr and also returned, so the calling
        // step ends with the same error.
        auto servers = mcp::collect_mcp_servers(registry_->home(), project_);
        if (!servers)
            std::fprintf(stderr, "MCP: %s\n", servers.error().message.c_str());
        return servers;
    }

    // Shared ownership keeps the registry alive for as long as a session uses it, even after the
    // service that made the session is gone.
    std::shared_ptr<mcp::McpManager> registry_;
    std::filesystem::path project_;
};

class RegistryMcp final : public McpService {
public:
    explicit RegistryMcp(std::shared_ptr<mcp::McpManager> registry) : registry_(std::move(registry)) {}
    std::shared_ptr<McpSession> new_session(const std::filesystem::path& project) override
    {
        return std::make_shared<RegistrySession>(registry_, project);
    }

private:
    std::shared_ptr<mcp::McpManager> registry_;
};

}  // namespace

std::shared_ptr<McpService> make_registry_mcp(std::shared_ptr<mcp::McpManager> registry)
{
    return std::make_shared<RegistryMcp>(std::move(registry));
}

}  // namespace kavra::agent
