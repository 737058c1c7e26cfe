/*
 * Carries a model's MCP tool call to the run's session and turns the JSON reply into text the
 * model can read. The arm finds the announced tool by name, awaits the session and passes a
 * successful reply on to be flattened, clipped and flagged. A session failure and a reply flagged
 * as an error take different paths: the first gets a message naming the server, the second keeps
 * the tool's own text.
 */
#include "agent/tools/mcp/mcp_tool_arm.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/runtime/agent_services.hpp"
#include "agent/runtime/run_params.hpp"
#include "agent/runtime/tool_catalogue.hpp"
#include "agent/tools/executor.hpp"
#include "agent/tools/shell/clip_output.hpp"
#include "core/text.hpp"

namespace kavra::agent {

namespace asio = boost::asio;

namespace {

Json mcp_call_meta(std::string_view server, std::string_view tool)
{
    return Json{{"server", server}, {"tool", tool}};
}

ToolOutcome mcp_server_failure(std::string_view server, std::string_view tool, std::string_view error)
{
    return ToolOutcome::error("MCP-сервер «" + std::string(server) + "»: " + std::string(error),
                              mcp_call_meta(server, tool));
}

// The pointer refers into `object` and is null both for a missing key and for a value that is not
// a string, so callers need only one test.
const std::string* mcp_string(const Json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The words the model reads for one content part; none for a part of a kind it cannot use.
std::optional<std::string> mcp_part_text(const Json& part)
{
    const std::string* type = mcp_string(part, "type");
    if (type == nullptr)
        return std::nullopt;
    if (*type == "text") {
        const std::string* text = mcp_string(part, "text");
        return text ? *text : std::string();
    }
    if (*type == "image")
        return "[картинка]";
    if (*type == "audio")
        return "[аудио]";
    if (*type == "resource") {
        // Some servers put the resource's fields on the part itself.
        auto nested = part.find("resource");
        // From here the nested object and the part itself are read alike; the text wins over the
        // address, and a fixed word stands in when neither is there.
        const Json& resource = nested != part.end() && nested->is_object() ? *nested : part;
        if (const std::string* text = mcp_string(resource, "text"))
            return *text;
        if (const std::string* uri = mcp_string(resource, "uri"))
            return *uri;
        return "[ресурс]";
    }
    if (*type == "resource_link") {
        const std::string* uri = mcp_string(part, "uri");
        return uri ? *uri : std::string("[ресурс]");
    }
    return std::nullopt;
}

std::string mcp_result_text(const Json& result)
{
    if (!result.is_object())
        return {};
    std::vector<std::string> parts;
    if (auto content = result.find("content"); content != result.end() && content->is_array())
        for (const Json& part : *content)
            if (part.is_object())
                if (auto text = mcp_part_text(part))
                    parts.push_back(std::move(*text));
    // The fallback depends on the number of parts, not on their text: a text part without a string
    // still adds an empty entry and so keeps `structuredContent` out. Content with only unknown
    // kinds adds none and lets it in.
    if (parts.empty()) {
        auto structured = result.find("structuredContent");
        return structured == result.end() ? std::string() : dump_pretty(*structured);
    }
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            joined += '\n';
        joined += parts[i];
    }
    return joined;
}

asio::awaitable<ToolOutcome> mcp_arm(const ToolCallContext& context, const ToolCall& call)
{
    // The executor only sends calls of announced tools of a run with a session; the checks
    // stay so that a direct call cannot dereference nothing.
    const McpTool* found = find_tool(context.mcp_tools, call.name);
    if (found == nullptr || !context.params.mcp)
        co_return ToolOutcome::error("Нет инструмента «" + call.name + "»", Json());
    // Copies of the tool and of the session pointer live in the coroutine frame, so the names used
    // after the wait and the session itself stay valid while the call is suspended.
    const McpTool tool = *found;
    std::shared_ptr<McpSession> session = context.params.mcp;
    auto calling = session->call_tool(tool.server, tool.name, call.input);
    Result<Json> result = co_await std::move(calling);
    if (!result)
        co_return mcp_server_failure(tool.server, tool.name, result.error().message);
    co_return mcp_result_outcome(tool.server, tool.name, result.value());
}

}  // namespace

ToolOutcome mcp_result_outcome(std::string_view server, std::string_view tool, const Json& result)
{
    // Only a JSON boolean counts; a string "true" or a missing flag leaves the outcome a success.
    bool is_error = false;
    if (result.is_object())
        if (auto flag = result.find("isError"); flag != result.end() && flag->is_boolean())
            is_error = flag->get<bool>();
    std::string text = clip_hook_output(mcp_result_text(result), mcp_result_limit_chars);
    if (text::is_blank(text))
        text = "(инструмент ничего не вернул)";
    // Built as a success and then flagged, so that a failed tool's outcome keeps the same text and
    // meta as a good one.
    ToolOutcome outcome = ToolOutcome::ok(std::move(text), mcp_call_meta(server, tool));
    outcome.is_error = is_error;
    return outcome;
}

void register_mcp_tool_arm()
{
    register_tool_arm(arm_mcp, mcp_arm);
}

}  // namespace kavra::agent
