#include "agent/runtime/subagent.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "agent/runtime/run_loop.hpp"
#include "agent/runtime/run_params.hpp"
#include "agent/runtime/tool_catalogue.hpp"
#include "core/text.hpp"

namespace kavra::agent {

namespace asio = boost::asio;

namespace {

constexpr std::uint32_t subagent_max_steps = 60;
// A smaller model behind sub-agents rarely has a larger window; the parent's bigger one would
// postpone compaction past what the sub-agent's model can take.
constexpr std::uint64_t subagent_window_cap = 128000;

// The last block of type "text" whose text is not blank, trimmed; none when there is none.
std::optional<std::string> find_report(const std::vector<Json>& blocks)
{
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        if (!it->is_object() || it->value("type", Json()) != "text")
            continue;
        auto text = it->find("text");
        if (text == it->end() || !text->is_string())
            continue;
        const std::string_view trimmed = text::trim(text->get_ref<const std::string&>());
        if (!trimmed.empty())
            return std::string(trimmed);
    }
    return std::nullopt;
}

}  // namespace

RunParams subagent_params(const RunParams& parent, std::string task, std::string system_text,
                          std::vector<std::string> tools)
{
    // Field by field rather than a copy of the whole: the parent's history can be a long chat,
    // and the sub-run starts from its task alone.
    RunParams params(parent.subagent_model ? parent.subagent_model->provider : parent.provider);

    params.chat_id = parent.chat_id;
    params.msg_id = parent.msg_id;
    if (parent.subagent_model) {
        params.model = parent.subagent_model->model;
        params.local_client = parent.subagent_model->local_client;
        params.service = parent.subagent_model->service;
        params.reasoning = false;
        params.context_window = std::min(parent.context_window, subagent_window_cap);
    } else {
        params.model = parent.model;
        params.local_client = parent.local_client;
        params.service = parent.service;
        params.reasoning = parent.reasoning;
        params.context_window = parent.context_window;
    }

    params.web_search = parent.web_search;
    params.vision = parent.vision;

    params.initial_mode = parent.initial_mode;
    params.mode = parent.mode;  // a mode change in the chat reaches a running sub-agent at once

    params.files = parent.files;
    params.remote = parent.remote;
    params.remote_facts = parent.remote_facts;
    params.local_folder = parent.local_folder;
    params.chat_folder = parent.chat_folder;

    params.history.push_back(llm::ChatMessage{"user", std::move(task), {}, {}});
    params.instructions = parent.instructions;
    params.system_extra = parent.instructions ? system_text + "\n\n" + *parent.instructions : std::move(system_text);

    // The sub-run's questions wait beside the parent's: its calls need ids of their own too.
    params.call_ids = parent.call_ids;

    params.allow = parent.allow;
    params.hooks = parent.hooks;
    params.unattended = parent.unattended;
    params.skills = parent.skills;

    params.attachments_dir = parent.attachments_dir;
    params.read_attachment = parent.read_attachment;
    params.read_stamps = parent.read_stamps;
    params.background_tasks = parent.background_tasks;

    params.services = parent.services;
    params.registry = parent.registry;

    params.max_steps = subagent_max_steps;
    params.allowed_tools = std::move(tools);
    return params;
}

SubagentHost::SubagentHost(std::string chat_id, std::string msg_id, std::string tool_use_id, RunHost& parent)
    : chat_id_(std::move(chat_id)), msg_id_(std::move(msg_id)), tool_use_id_(std::move(tool_use_id)), parent_(parent)
{
}

std::optional<std::string> subagent_progress_line(const Json& block)
{
    if (!block.is_object())
        return std::nullopt;
    const Json type = block.value("type", Json());
    if (type == "tool_use")
        return "→ " + describe_tool_call(block) + "\n";
    if (type != "server_tool_use")
        return std::nullopt;
    std::string line = "→ ";
    if (auto name = block.find("name"); name != block.end() && name->is_string())
        line += name->get_ref<const std::string&>();
    line += ' ';
    // The input's keys are kept in byte order, so the first is the smallest.
    if (auto input = block.find("input"); input != block.end() && input->is_object() && !input->empty()) {
        const Json& first = input->begin().value();
        if (first.is_string())
            line += first.get_ref<const std::string&>();
    }
    line += '\n';
    return line;
}

void SubagentHost::emit(const AgentEvent& event)
{
    std::visit(
        [this](const auto& item) {
            using T = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<T, ev::Ask>) {
                parent_.emit(ev::Ask{chat_id_, msg_id_, item.request});
            } else if constexpr (std::is_same_v<T, ev::Block>) {
                if (auto line = subagent_progress_line(item.block))
                    parent_.emit(ev::Output{chat_id_, msg_id_, tool_use_id_, std::move(*line)});
            }
        },
        event);
}

asio::awaitable<void> SubagentHost::save_message(std::string, RunSnapshot, std::optional<std::string>)
{
    co_return;
}

// Nothing of a sub-run is written, so its steps need not be copied out of its state either.
asio::awaitable<bool> SubagentHost::save_step(RunStep)
{
    co_return true;
}

asio::awaitable<Reply> SubagentHost::ask(Json request, std::string id)
{
    auto asking = parent_.ask(std::move(request), std::move(id));
    co_return co_await std::move(asking);
}

// The sub-run's question was registered with the parent's run, so a mode change that settles
// it settles it there, as it would a question of the parent.
void SubagentHost::resolve_ask(const std::string& id, Reply reply)
{
    parent_.resolve_ask(id, std::move(reply));
}

void SubagentHost::remember_rule(std::string rule)
{
    parent_.remember_rule(std::move(rule));
}

void SubagentHost::save_todos(Json) {}

void SubagentHost::sign_out()
{
    parent_.sign_out();
}

// Steering texts wait for the parent, which takes them after the `Agent` call.
std::vector<std::string> SubagentHost::take_steers()
{
    return {};
}

bool SubagentHost::has_steers()
{
    return false;
}

asio::awaitable<ToolOutcome> run_subagent(const RunParams& params, const RunParams& parent, RunHost& parent_host,
                                          std::string tool_use_id, std::string kind, const LoopSeams& seams)
{
    SubagentHost host(parent.chat_id, parent.msg_id, std::move(tool_use_id), parent_host);
    RunState state(params.service);
    std::optional<std::string> failed;
    {
        auto running = run_loop(params, host, state, seams);
        failed = co_await std::move(running);
    }

    // The state ends with the sub-run: its blocks move into the meta rather than being copied.
    RunSnapshot end = state.with([](RunSnapshot& snapshot) { return std::move(snapshot); });
    const auto calls = std::count_if(end.blocks.begin(), end.blocks.end(), [](const Json& block) {
        return block.is_object() && block.value("type", Json()) == "tool_use";
    });
    std::optional<std::string> report = find_report(end.blocks);
    Json meta{{"calls", calls},
              {"input", end.input},
              {"output", end.output},
              {"type", std::move(kind)},
              {"model", params.model != parent.model ? Json(params.model) : Json()},
              {"steps", std::move(end.blocks)}};

    if (failed)
        co_return ToolOutcome::error("Субагент остановился с ошибкой: " + *failed, std::move(meta));
    if (report)
        co_return ToolOutcome::ok(std::move(*report), std::move(meta));
    co_return ToolOutcome::error("Субагент закончил без отчёта.", std::move(meta));
}

}  // namespace kavra::agent
