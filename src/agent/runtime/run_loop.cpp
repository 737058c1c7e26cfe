#include "agent/runtime/run_loop.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <functional>
#include <iterator>
#include <unordered_map>
#include <utility>

#include "agent/runtime/compaction.hpp"
#include "agent/runtime/finish_run.hpp"
#include "agent/runtime/handle_tool_call.hpp"
#include "agent/runtime/run.hpp"
#include "agent/runtime/request_copy.hpp"
#include "agent/runtime/run_params.hpp"
#include "agent/runtime/system_prompts.hpp"
#include "agent/runtime/tool_list.hpp"
#include "agent/runtime/turn.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"
#include "agent/runtime/run_hook.hpp"
#include "llm/chat_messages.hpp"
#include "llm/chat_options.hpp"
#include "llm/error_texts.hpp"
#include "llm/request_body.hpp"

namespace kavra::agent {

namespace asio = boost::asio;

namespace {

constexpr std::uint32_t repeat_stop_count = 4;
constexpr std::uint32_t failing_streak_stop = 20;
// An overflow that survives compaction would otherwise compact and re-send forever.
constexpr std::uint32_t max_overflow_compactions_in_row = 3;

bool is_repeat_counted_tool(std::string_view name)
{
    return name == "TodoWrite" || name == "Write" || name == "Read" || name == "Edit" || name == "Glob" ||
           name == "Grep";
}

bool is_compaction_block(const Json& block)
{
    if (!block.is_object())
        return false;
    auto type = block.find("type");
    return type != block.end() && type->is_string() && type->get_ref<const std::string&>() == "compaction";
}

bool grows_in_place(const Json& block)
{
    if (!block.is_object())
        return false;
    auto type = block.find("type");
    if (type == block.end() || !type->is_string())
        return false;
    const auto& name = type->get_ref<const std::string&>();
    return name == "text" || name == "thinking";
}

bool has_invalid_json(const Json& input)
{
    return input.is_object() && input.contains("__invalid_json");
}

void append_notice(RunState& state, std::string_view text)
{
    state.with([&](RunSnapshot& s) { append_to_last_text(s.blocks, text); });
}

std::string join_system(const std::vector<std::string>& parts)
{
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty())
            out += "\n\n";
        out += part;
    }
    return out;
}

Json result_block(const std::string& id, const ToolOutcome& outcome)
{
    Json block{{"type", "tool_result"}, {"tool_use_id", id}, {"content", outcome.text}};
    if (outcome.is_error)
        block["is_error"] = true;
    // An empty meta carries nothing for the chat or the front end.
    if (!outcome.meta.is_null() && !(outcome.meta.is_object() && outcome.meta.empty()))
        block["meta"] = outcome.meta;
    if (outcome.attachment) {
        Json image{{"path", outcome.attachment->path},
                   {"name", outcome.attachment->name},
                   {"mime", outcome.attachment->mime}};
        if (outcome.attachment->size)
            image["size"] = *outcome.attachment->size;
        block["image"] = std::move(image);
    }
    return block;
}

// Brings `mirror` up to date with the run's blocks from `from` on and gives the first position
// that was copied again; `seen` holds the edit count of each mirrored block when it was copied.
// Blocks are only added at the end and only the last one grows (text streamed into it); any
// other change of a block goes through `edit_block`, which counts it. So a mirrored block is
// copied again when it is the last one mirrored or its edit count moved: a long answer is
// neither copied nor compared whole for every request.
std::size_t sync_answer(std::vector<Json>& mirror, std::vector<std::uint64_t>& seen, const RunSnapshot& s,
                        std::size_t from)
{
    const std::size_t count = s.blocks.size() - std::min(from, s.blocks.size());
    std::size_t same = std::min(mirror.size(), count);
    if (same == mirror.size() && same > 0)
        --same;
    for (std::size_t i = 0; i < same; ++i) {
        if (seen[i] != block_edit_count(s, from + i)) {
            same = i;
            break;
        }
    }
    mirror.resize(same);
    seen.resize(same);
    for (std::size_t i = from + same; i < s.blocks.size(); ++i) {
        mirror.push_back(s.blocks[i]);
        seen.push_back(block_edit_count(s, i));
    }
#ifndef NDEBUG
    // A block changed in place without `edit_block` would be sent as it was: the test build
    // compares the whole copy to catch such a change.
    for (std::size_t i = 0; i < mirror.size(); ++i)
        assert(mirror[i] == s.blocks[from + i] && "a block was changed in place without edit_block");
#endif
    return same;
}

// A 64-bit hash of the three texts stands for the signature of a failed call.
std::uint64_t call_signature(const std::string& name, const Json& input, const std::string& error)
{
    std::string key = name;
    key += '\x1f';
    key += dump_compact(input);
    key += '\x1f';
    key += error;
    return std::hash<std::string>{}(key);
}

// What the host kept of the run's blocks at the last step it kept: how many there were and
// the edit count of each. Blocks are only added at the end and only a text or thinking block
// at the end grows; every other change goes through `edit_block`, which counts it.
struct CheckpointMark {
    std::vector<std::uint64_t> edits;
    // The positions of the blocks (among those the host kept) whose texts go into the
    // message's content and into its reasoning, in order: each step tells the last of them,
    // so the host need not look through the blocks it keeps for them.
    std::vector<std::size_t> content_blocks;
    std::vector<std::size_t> reasoning_blocks;
    bool kept = false;  // false: the next step carries every block
};

// Brings the positions of `texts` up to the blocks from `from` on (`text_of` says which hold a
// text) and gives the last one before `from`.
template<typename TextOf>
std::optional<std::size_t> last_text_before(std::vector<std::size_t>& texts, std::size_t from,
                                            const std::vector<Json>& blocks, TextOf text_of)
{
    while (!texts.empty() && texts.back() >= from)
        texts.pop_back();
    std::optional<std::size_t> last;
    if (!texts.empty())
        last = texts.back();
    for (std::size_t i = from; i < blocks.size(); ++i) {
        if (text_of(blocks[i]))
            texts.push_back(i);
    }
    return last;
}

// Writes the answer so far as a step: only the blocks added or changed since the last step the
// host kept, and the counts, so a step of a long run copies and writes what it changed.
asio::awaitable<void> checkpoint(RunHost& host, RunState& state, CheckpointMark& mark)
{
    RunStep step;
    state.with([&](RunSnapshot& s) {
        std::size_t from = 0;
        if (mark.kept) {
            // Only a text or thinking block at the end grows in place (text streaming into
            // it, or cut back by a recast); any other change of a block is an edit.
            from = std::min(mark.edits.size(), s.blocks.size());
            if (from > 0 && (from < mark.edits.size() || grows_in_place(s.blocks[from - 1])))
                --from;
            for (std::size_t i = 0; i < from; ++i) {
                if (mark.edits[i] != block_edit_count(s, i)) {
                    from = i;
                    break;
                }
            }
        }
        step.blocks_from = from;
        step.kept_texts = RunStep::KeptTexts{
            last_text_before(mark.content_blocks, from, s.blocks, content_text_of),
            last_text_before(mark.reasoning_blocks, from, s.blocks, reasoning_text_of)};
        step.blocks.assign(s.blocks.begin() + static_cast<std::ptrdiff_t>(from), s.blocks.end());
        step.input = s.input;
        step.output = s.output;
        step.context = s.context;
        mark.edits.resize(s.blocks.size());
        for (std::size_t i = from; i < s.blocks.size(); ++i)
            mark.edits[i] = block_edit_count(s, i);
    });
    auto saving = host.save_step(std::move(step));
    mark.kept = co_await std::move(saving);
}

asio::awaitable<std::optional<std::string>> compact(const LoopSeams& seams, const RunParams& params, RunHost& host,
                                                    RunState& state, const std::vector<ToolSpec>& tools,
                                                    std::string instructions)
{
    if (!seams.compact_history)
        co_return std::string("сжатие контекста пока недоступно");
    CompactionRequest request{params, host, state, tools, std::move(instructions)};
    auto compacting = seams.compact_history(request);
    co_return co_await std::move(compacting);
}

}  // namespace

std::vector<llm::ToolSpec> to_llm_tools(const std::vector<ToolSpec>& tools)
{
    std::vector<llm::ToolSpec> out;
    out.reserve(tools.size());
    for (const auto& tool : tools)
        out.push_back(llm::ToolSpec{tool.name, tool.description, tool.input_schema});
    return out;
}

llm::ReadAttachment attachment_reader(const RunParams& params)
{
    if (!params.read_attachment)
        return {};
    return [read = params.read_attachment](const llm::Attachment& attachment) -> Result<std::optional<std::string>> {
        auto bytes = read(attachment.path);
        if (!bytes) {
            // A file removed since it was attached is sent as a note, not a failed run.
            if (bytes.error().code == ErrorCode::not_found)
                return std::optional<std::string>();
            return std::move(bytes).error();
        }
        return std::optional<std::string>(std::move(*bytes));
    };
}

bool is_context_overflow(std::string_view error)
{
    static constexpr std::string_view phrases[] = {
        "context length", "context_length", "context window",       "maximum context",     "too long",
        "too many tokens", "token limit",   "prompt is too long",   "exceeds the maximum", "длина контекста",
        "слишком длин",
    };
    const std::string lower = text::to_lower(error);
    for (auto phrase : phrases) {
        if (lower.find(phrase) != std::string::npos)
            return true;
    }
    return false;
}

asio::awaitable<std::optional<std::string>> run_loop(const RunParams& params, RunHost& host, RunState& state,
                                                     const LoopSeams& seams)
{
    const bool top_level = !params.allowed_tools;

    // The tool list, once per run.
    McpToolTable mcp_tools;
    if (params.mcp) {
        auto loading = load_mcp_tools(*params.mcp, seams.mcp_wait);
        mcp_tools = co_await std::move(loading);
    }
    const std::vector<ToolSpec> tools = run_tool_list(params, mcp_tools);

    // A manual compaction answers instead of the model.
    if (params.compact) {
        bool has_answer = false;
        for (const auto& message : params.history)
            has_answer = has_answer || message.role == "assistant";
        if (!has_answer) {
            append_notice(state, "Сжимать пока нечего: в чате ещё нет ответов.");
            co_return std::nullopt;
        }
        auto compacting = compact(seams, params, host, state, tools, *params.compact);
        auto failed = co_await std::move(compacting);
        if (failed)
            co_return failed;
        append_notice(state, "История сжата: дальше модель видит краткое резюме разговора вместо него самого.");
        co_return std::nullopt;
    }

    std::string hook_context;
    if (top_level && params.services && params.services->extensions) {
        if (auto entries = hooks_for(params.hooks.entries, "UserPromptSubmit", std::nullopt); !entries.empty()) {
            std::string prompt;
            for (auto m = params.history.rbegin(); m != params.history.rend(); ++m) {
                if (m->role == "user") {
                    prompt = m->content;
                    break;
                }
            }
            Json input = run_hook_input("UserPromptSubmit", params, Json{{"prompt", std::move(prompt)}});
            auto running = params.services->extensions->run_hook(std::move(entries), std::move(input), params.local_folder);
            HookRun ran = co_await std::move(running);
            if (ran.refusal)
                co_return "Хук остановил вопрос: " + *ran.refusal;
            hook_context = std::string(text::trim(ran.context));
        }
    }

    // The calls of this run take ids that no earlier call of the conversation has.
    for (const auto& message : params.history)
        params.call_ids->note_blocks(message.blocks);

    std::vector<std::string> allow = params.allow;
    std::uint64_t steps = 0;
    std::uint32_t failing_streak = 0;
    int stop_hook_allowance = 3;
    std::unordered_map<std::uint64_t, std::uint32_t> repeats;
    bool compacted_this_step = false;
    std::uint32_t overflow_compactions = 0;
    const ToolCallContext call_context{params, host, state, allow, mcp_tools, &seams};
    // What is sent starts at the last compaction, so only that part is measured against the
    // budget and shrunk: the turns before it would otherwise cost results the model still
    // needs, and keep every request on the slow path, long after they stopped being sent.
    std::vector<llm::ChatMessage> working = llm::compacted_history(params.history);
    WorkingSize working_size(working);
    ImagesToDrop images_to_drop(working, params.service);
    working.push_back(llm::ChatMessage{"assistant", "", {}, {}});
    std::size_t answer_from = 0;  // the run's first block that is still sent
    std::vector<std::uint64_t> answer_edits;  // the edit count of each block of working.back()
    FittedCopy fitted_copy;
    llm::SentToolIds sent_ids;
    CheckpointMark checkpoint_mark;
    // After a compaction of this run: its summary becomes the start of what is sent, and the
    // size is measured afresh from there (the cached sizes belong to blocks no longer sent).
    auto start_from_summary = [&] {
        std::vector<Json> blocks = state.with([](RunSnapshot& s) { return s.blocks; });
        std::size_t at = blocks.size();
        for (std::size_t i = blocks.size(); i-- > answer_from;) {
            if (is_compaction_block(blocks[i])) {
                at = i;
                break;
            }
        }
        if (at == blocks.size())
            return;
        working.back().blocks.assign(std::make_move_iterator(blocks.begin() + static_cast<std::ptrdiff_t>(answer_from)),
                                     std::make_move_iterator(blocks.begin() + static_cast<std::ptrdiff_t>(at) + 1));
        working = llm::compacted_history(std::move(working));
        working_size = WorkingSize(working);
        images_to_drop = ImagesToDrop(working, params.service);
        fitted_copy.clear();
        answer_edits.clear();
        working.push_back(llm::ChatMessage{"assistant", "", {}, {}});
        answer_from = at + 1;
    };
    const std::uint64_t budget_bytes = context_budget_bytes(params.context_window);

    for (;;) {
        if (params.max_steps && steps >= *params.max_steps) {
            append_notice(state, "\n\n_Остановлено: больше " + std::to_string(*params.max_steps) +
                                     " шагов подряд. Напишите «продолжай», если нужно идти дальше._");
            co_return std::nullopt;
        }
        ++steps;

        inject_steers(host, state, params.chat_id, params.msg_id);

        const std::uint64_t context = state.with([](RunSnapshot& s) { return s.context; });
        if (compacted_this_step) {
            compacted_this_step = false;
        } else if (static_cast<double>(context) > 0.75 * static_cast<double>(params.context_window)) {
            auto compacting = compact(seams, params, host, state, tools, std::string());
            auto failed = co_await std::move(compacting);
            if (failed)
                co_return failed;
            compacted_this_step = true;
            start_from_summary();
        }

        // The conversation is rebuilt for every request from the history and the answer so far;
        // the history stays in place, and of the answer only what is new or may have changed is
        // copied.
        state.with([&](RunSnapshot& s) {
            const std::size_t copied_from = sync_answer(working.back().blocks, answer_edits, s, answer_from);
            fitted_copy.changed(working.size() - 1, copied_from);
            working_size.changed(copied_from);
            images_to_drop.changed(copied_from);
        });

        const PermissionMode mode = params.mode ? params.mode->current() : params.initial_mode;

        std::optional<std::string> system;
        if (top_level) {
            std::vector<std::string> parts{environment_prompt(params, mode)};
            if (params.system_extra)
                parts.push_back(*params.system_extra);
            if (!hook_context.empty())
                parts.push_back("Сведения от хука пользователя:\n" + hook_context);
            system = join_system(parts);
        } else {
            system = params.system_extra;
        }

        std::optional<Result<llm::Conversation>> converted;
        {
            llm::ChatMessageSources sources{attachment_reader(params), {}};
            auto convert = [&] {
                // What is sent is a copy fitted to the budget and the model; the history and the
                // run's blocks stay whole. A request that already fits is sent without copying.
                const std::uint64_t size_bytes = working_size.measure(working.back().blocks);
                const bool drop_images = !params.vision && images_to_drop.any(working.back().blocks);
                if (size_bytes <= budget_bytes && !drop_images) {
                    converted.emplace(llm::build_chat_messages(working, system, sources, &sent_ids));
                    return;
                }
                const std::vector<llm::ChatMessage>& fitted = fitted_copy.make(working, budget_bytes, size_bytes);
                if (!drop_images) {
                    converted.emplace(llm::build_chat_messages(fitted, system, sources, &sent_ids));
                    return;
                }
                // The copy is kept for the next step: its images are dropped from a copy of it.
                std::vector<llm::ChatMessage> seen = fitted;
                drop_images_without_vision(seen, params.service);
                converted.emplace(llm::build_chat_messages(seen, system, sources, &sent_ids));
            };
            if (seams.runtime) {
                auto converting = run_blocking(*seams.runtime, convert);
                co_await std::move(converting);
            } else {
                convert();
            }
        }
        if (!converted || !*converted)
            co_return converted ? converted->error().message : std::string("нет сообщений для отправки");

        llm::ChatOptions options;
        options.reasoning = params.reasoning;
        options.tools = to_llm_tools(offered_tools(tools, mode, params.service));
        options.server_tools = server_tools(params.service, params.web_search);
        ModelRequest request{params.provider, params.local_client, seams.model_response_limit,
                             llm::build_request_body(std::move(**converted), params.provider.format, params.model,
                                                     options)};

        TurnAssembler assembler(host, state, *params.call_ids, params.chat_id, params.msg_id, params.provider.api_key, params.service);
        StreamSink sink = [&assembler](const llm::StreamEvent& event) { return assembler.apply_stream_event(event); };
        {
            auto calling = params.services->model->stream(std::move(request), sink);
            co_await std::move(calling);
        }
        TurnState& turn = assembler.turn();

        if (turn.sign_out)
            host.sign_out();

        {
            auto saving = checkpoint(host, state, checkpoint_mark);
            co_await std::move(saving);
        }

        if (turn.error) {
            if (!compacted_this_step && turn.tool_calls.empty() && is_context_overflow(*turn.error) &&
                overflow_compactions < max_overflow_compactions_in_row) {
                auto compacting = compact(seams, params, host, state, tools, std::string());
                auto failed = co_await std::move(compacting);
                if (failed)
                    co_return failed;
                compacted_this_step = true;
                ++overflow_compactions;
                state.with([](RunSnapshot& s) { s.context = 0; });
                start_from_summary();
                continue;
            }
            co_return *turn.error;
        }
        overflow_compactions = 0;

        if (!turn.tool_calls.empty()) {
            bool all_failed = true;
            std::optional<std::pair<std::string, std::string>> repeated;
            for (auto& made : turn.tool_calls) {
                ToolCall call{made.id, made.name, made.input};
                ToolOutcome outcome;
                {
                    auto handling = seams.handle_tool_call(call_context, call);
                    outcome = co_await std::move(handling);
                }
                if (!outcome.is_error)
                    all_failed = false;
                if (outcome.is_error && (has_invalid_json(call.input) || is_repeat_counted_tool(call.name))) {
                    const std::uint32_t count = ++repeats[call_signature(call.name, call.input, outcome.text)];
                    if (count >= repeat_stop_count && !repeated)
                        repeated.emplace(call.name, outcome.text);
                    if (count >= 2) {
                        outcome.text += "\n\nЭтот вызов с теми же данными уже " + std::to_string(count) +
                                        "-й раз завершается этой ошибкой — повтор ничего не даст. Исправь данные "
                                        "вызова по тексту ошибки или сделай иначе.";
                    }
                }
                Json block = result_block(call.id, outcome);
                state.with([&](RunSnapshot& s) {
                    s.blocks.push_back(block);
                    s.outputs.erase(call.id);
                    s.running.reset();
                });
                host.emit(ev::Block{params.chat_id, params.msg_id, std::move(block)});
                auto saving = checkpoint(host, state, checkpoint_mark);
                co_await std::move(saving);
            }

            if (repeated) {
                const std::string_view text = repeated->second;
                const std::string first_line(text.substr(0, text.find('\n')));
                append_notice(state, "\n\n_Остановлено: модель " + std::to_string(repeat_stop_count) +
                                         " раза повторила один и тот же вызов " + repeated->first +
                                         " с той же ошибкой — «" + llm::truncate_chars(first_line, 200) +
                                         "». Напишите, что сделать иначе, или «продолжай»._");
                co_return std::nullopt;
            }
            if (all_failed) {
                if (++failing_streak >= failing_streak_stop) {
                    append_notice(state, "\n\n_Остановлено: " + std::to_string(failing_streak_stop) +
                                             " шагов подряд все вызовы инструментов завершались ошибками — похоже, "
                                             "модель застряла. Напишите, что сделать иначе, или «продолжай»._");
                    co_return std::nullopt;
                }
            } else {
                failing_streak = 0;
            }
            continue;
        }

        if (turn.stop_reason && *turn.stop_reason == "pause_turn")
            continue;
        const auto cut_reasoning = turn.steer_cut ? std::optional<std::string>(turn.reasoning) : std::nullopt;
        if (inject_steers(host, state, params.chat_id, params.msg_id, cut_reasoning, turn.visible_text))
            continue;

        if (top_level && stop_hook_allowance > 0 && params.services && params.services->extensions) {
            if (auto entries = hooks_for(params.hooks.entries, "Stop", std::nullopt); !entries.empty()) {
                --stop_hook_allowance;
                Json input = run_hook_input("Stop", params, Json{{"stop_hook_active", stop_hook_allowance < 2}});
                auto running = params.services->extensions->run_hook(std::move(entries), std::move(input), params.local_folder);
                HookRun ran = co_await std::move(running);
                if (ran.refusal) {
                    Json note{{"type", "note"}, {"text", "Хук «Stop»: " + *ran.refusal}};
                    state.with([&](RunSnapshot& s) { s.blocks.push_back(note); });
                    host.emit(ev::Block{params.chat_id, params.msg_id, std::move(note)});
                    continue;
                }
            }
        }
        co_return std::nullopt;
    }
}

LoopSeams production_loop_seams(const Timing& timing, Runtime* runtime)
{
    LoopSeams seams;
    seams.handle_tool_call = production_tool_call_handler();
    seams.compact_history = [limit = timing.agent_model_response, runtime](const CompactionRequest& request) {
        return compact_history(request, limit, runtime);
    };
    seams.model_response_limit = timing.agent_model_response;
    seams.mcp_wait = timing.agent_mcp_wait;
    seams.runtime = runtime;
    return seams;
}

RunBody make_run_body(LoopSeams seams)
{
    return [seams = std::move(seams)](std::shared_ptr<const RunParams> params, std::shared_ptr<RunHost> host,
                                      std::shared_ptr<RunState> state)
               -> asio::awaitable<std::optional<std::string>> {
        auto looping = run_loop(*params, *host, *state, seams);
        co_return co_await std::move(looping);
    };
}

}  // namespace kavra::agent
