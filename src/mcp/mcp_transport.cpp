/*
 * Carries the program's timing over into transport options and starts the transport that a
 * server's configured kind asks for. The kinds share one result type, so a caller needs only the
 * `McpTransport` interface afterwards.
 */
#include "mcp/mcp_transport.hpp"

#include "core/timing.hpp"
#include "mcp/http_transport.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/sse_transport.hpp"
#include "mcp/stdio_transport.hpp"

namespace kavra::mcp {

TransportOptions transport_options(const Timing& timing)
{
    // The fields not assigned here keep the defaults of the struct, and `sessions` stays null
    // until a caller sets it.
    TransportOptions options;
    options.child_reap = timing.mcp_child_reap;
    options.resume_first = timing.mcp_resume_first;
    options.resume_cap = timing.mcp_resume_cap;
    options.exit_session_end = timing.mcp_exit_session_end;
    return options;
}

boost::asio::awaitable<Result<std::shared_ptr<McpTransport>>> start_transport(const McpServerConfig& config,
                                                                              std::string version,
                                                                              TransportOptions options)
{
    // `config` is held by reference across the awaits, so the caller keeps it alive until the
    // start has finished.
    switch (config.transport.kind) {
    case TransportKind::stdio:
        co_return co_await start_stdio_transport(config, options);
    case TransportKind::http:
        co_return start_http_transport(config, version, options);
    case TransportKind::sse:
        co_return co_await start_sse_transport(config, std::move(version), options);
    }
    // A kind without a case above ends as an error result.
    co_return Error("транспорт " + std::string(kind_name(config.transport.kind)) + " не поддерживается");
}

}  // namespace kavra::mcp
