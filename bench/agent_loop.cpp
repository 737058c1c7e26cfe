// The agent loop's own cost per step: an instant scripted model that asks for one tool call
// per step, a tool answering with 20–100 KB, and the real checkpoint write of the answer into
// a chat file. The baseline is the time of the checkpoint writes alone (measured inside the
// same runs); the loop adds the conversation rebuild, the request body and the turn assembly.
// Prints, for 10, 100 and 1000 steps, the time per step, the checkpoint time per step and their
// ratio, and the last / first run's cost ratio beside the growth of the conversation. For the
// longest run it also prints what one step costs at step 20, at step 300 and at its last step (the mean of
// the ten steps up to each, from model call to model call): a run's own cost must stay nearly
// flat as it grows (aim: the last step at most 2x step 20). KAVRA_BENCH_STEPS="10,50" and
// KAVRA_BENCH_RESULT_KB=20 shorten a run; a smoke run takes 2 and 3 steps of 20 KB.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/runtime/finish_run.hpp"
#include "agent/runtime/run.hpp"
#include "agent/runtime/run_loop.hpp"
#include "agent/runtime/run_params.hpp"
#include "chats/chat_store.hpp"
#include "core/url.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

namespace kavra::bench::agent_loop {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Answers every call at once: a Read call with a fresh path until the last step, then text.
class InstantModel final : public agent::ModelCall {
public:
    explicit InstantModel(std::size_t steps) : steps_(steps), start_(Clock::now()) { calls_at_.reserve(steps); }
    asio::awaitable<void> stream(agent::ModelRequest request, agent::StreamSink sink) override
    {
        calls_at_.push_back(Clock::now());
        body_bytes_ += request.body.size();
        ++calls_;
        // A long run takes minutes: show that it moves.
        if (calls_ % 50 == 0 && calls_ < steps_)
            std::fprintf(stderr, "  step %zu/%zu, %.1f s\n", calls_, steps_,
                         std::chrono::duration<double>(Clock::now() - start_).count());
        if (calls_ < steps_) {
            sink(llm::event::ToolUse{"t" + std::to_string(calls_), "Read",
                                     Json{{"file_path", "/src/file" + std::to_string(calls_) + ".cpp"}}});
            sink(llm::event::Usage{1000, 50});
            sink(llm::event::Done{"tool_use"});
        } else {
            sink(llm::event::Delta{"Готово."});
            sink(llm::event::Done{"end_turn"});
        }
        co_return;
    }

    // The mean cost of the ten steps up to step `step` (1-based; a step runs from its model
    // call to the next one), in seconds; zero when the run had too few steps.
    double step_seconds(std::size_t step) const
    {
        if (step < 2 || step > calls_at_.size())
            return 0;
        const std::size_t from = step > 10 ? step - 10 : 1;
        return std::chrono::duration<double>(calls_at_[step - 1] - calls_at_[from - 1]).count() /
               static_cast<double>(step - from);
    }

    // The median of the same ten steps: a step's own cost, without the one step in a while that
    // folds the journal into the chat file (whose share is in the mean).
    double step_median_seconds(std::size_t step) const
    {
        if (step < 2 || step > calls_at_.size())
            return 0;
        const std::size_t from = step > 10 ? step - 10 : 1;
        std::vector<double> each;
        for (std::size_t i = from; i < step; ++i)
            each.push_back(std::chrono::duration<double>(calls_at_[i] - calls_at_[i - 1]).count());
        std::sort(each.begin(), each.end());
        return each[each.size() / 2];
    }

private:
    std::vector<Clock::time_point> calls_at_;
    std::size_t steps_;
    Clock::time_point start_;
    std::size_t calls_ = 0;
    std::size_t body_bytes_ = 0;
};

// The host of the bench: checkpoints go to the real chat store; everything else is dropped.
class CheckpointHost final : public agent::RunHost {
public:
    CheckpointHost(chats::LocalChats& store) : store_(store) {}
    double checkpoint_seconds = 0;
    std::size_t last_bytes = 0;

    void emit(const agent::AgentEvent&) override {}
    asio::awaitable<void> save_message(std::string status, agent::RunSnapshot state,
                                       std::optional<std::string> error) override
    {
        const auto start = Clock::now();
        // As the run's host saves: a step to the journal, the last write whole.
        auto save = status == agent::status_streaming ? agent::journal_run_message : agent::write_run_message;
        (void)save(store_, "benchchat", "answer", "model", status, state, error, 1700000000);
        checkpoint_seconds += std::chrono::duration<double>(Clock::now() - start).count();
        co_return;
    }
    asio::awaitable<bool> save_step(agent::RunStep step) override
    {
        const auto start = Clock::now();
        // As the run's host saves a step: what it changed, to the journal.
        auto written = agent::journal_run_step(store_, "benchchat", "answer", "model", step, 1700000000);
        checkpoint_seconds += std::chrono::duration<double>(Clock::now() - start).count();
        co_return static_cast<bool>(written);
    }
    asio::awaitable<agent::Reply> ask(Json, std::string) override { co_return agent::Reply{}; }
    void resolve_ask(const std::string&, agent::Reply) override {}
    void remember_rule(std::string) override {}
    void save_todos(Json) override {}
    void sign_out() override {}
    std::vector<std::string> take_steers() override { return {}; }
    bool has_steers() override { return false; }

private:
    chats::LocalChats& store_;
};

struct Measure {
    double total = 0;
    double checkpoint = 0;
    std::size_t answer_bytes = 0;
    double step_20 = 0;    // seconds of one step at step 20
    double step_300 = 0;   // at step 300 (zero in a shorter run)
    double step_last = 0;  // seconds of one step at the last step
    double median_20 = 0;    // the medians of the same steps
    double median_last = 0;
};

Measure run_steps(const fs::path& home, std::size_t steps, std::size_t result_kb)
{
    auto store = chats::LocalChats::open(home);
    chats::LocalChat chat;
    chat.meta.id = "benchchat";
    chat.meta.title = "bench";
    chats::LocalMessage question;
    question.id = "q";
    question.role = "user";
    question.status = "done";
    question.content = "Разберись в проекте";
    chat.messages.push_back(question);
    (void)store->save_chat(chat, std::nullopt);

    llm::ProviderTarget target{*Url::parse("http://127.0.0.1:9/")};
    target.format = llm::ApiFormat::anthropic;
    agent::RunParams params(std::move(target));
    params.chat_id = "benchchat";
    params.msg_id = "answer";
    params.model = "model";
    params.local_folder = "/src";
    params.history = {llm::ChatMessage{"user", question.content, {}, {}}};
    params.mode = std::make_shared<agent::ModeWatch>(PermissionMode::bypass);
    params.services = std::make_shared<agent::AgentServices>();
    auto model = std::make_shared<InstantModel>(steps);
    params.services->model = model;

    std::size_t call = 0;
    agent::LoopSeams seams;
    seams.handle_tool_call = [&](const agent::ToolCallContext&,
                                 const agent::ToolCall&) -> asio::awaitable<agent::ToolOutcome> {
        // 20 KB to result_kb KB, varying by call.
        const std::size_t kb = 20 + (call++ * 37) % (result_kb > 20 ? result_kb - 19 : 1);
        std::string text;
        text.reserve(kb * 1024);
        while (text.size() < kb * 1024)
            text += "     12\tstatic int value = compute(input, output); // строка кода\n";
        co_return agent::ToolOutcome::ok(std::move(text));
    };

    CheckpointHost host(*store);
    agent::RunState state;
    asio::io_context io;
    const auto start = Clock::now();
    asio::co_spawn(io, agent::run_loop(params, host, state, seams), asio::detached);
    io.run();
    Measure m;
    m.total = std::chrono::duration<double>(Clock::now() - start).count();
    m.checkpoint = host.checkpoint_seconds;
    m.step_20 = model->step_seconds(20);
    m.step_300 = model->step_seconds(300);
    m.step_last = model->step_seconds(steps);
    m.median_20 = model->step_median_seconds(20);
    m.median_last = model->step_median_seconds(steps);
    for (const auto& block : state.snapshot().blocks)
        m.answer_bytes += block.dump().size();
    return m;
}

std::vector<std::size_t> step_counts()
{
    std::vector<std::size_t> out;
    const char* env = std::getenv("KAVRA_BENCH_STEPS");
    std::string text = env ? env : full_or_smoke<std::string>("10,100,1000", "2,3");
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t comma = text.find(',', pos);
        out.push_back(std::stoul(text.substr(pos, comma - pos)));
        pos = comma == std::string::npos ? text.size() : comma + 1;
    }
    return out;
}

int run(int, char**)
{
    const fs::path root = fs::temp_directory_path() / ("kavra-bench-loop-" + std::to_string(::getpid()));
    const char* kb_env = std::getenv("KAVRA_BENCH_RESULT_KB");
    const std::size_t result_kb = kb_env ? std::stoul(kb_env) : full_or_smoke<std::size_t>(100, 20);
    std::vector<std::pair<std::size_t, Measure>> rows;
    for (std::size_t steps : step_counts()) {
        const fs::path home = root / std::to_string(steps);
        fs::create_directories(home / "chats");
        Measure m = run_steps(home, steps, result_kb);
        rows.emplace_back(steps, m);
        std::fflush(stderr);
        std::printf("agent loop %4zu steps: %.2f ms/step, checkpoint alone %.2f ms/step, ratio %.2fx "
                    "[answer %zu KB]\n",
                    steps, m.total / steps * 1000, m.checkpoint / steps * 1000, m.total / m.checkpoint,
                    m.answer_bytes / 1024);
        std::fflush(stdout);
    }
    if (rows.size() >= 2) {
        const auto& [first_steps, first] = rows.front();
        const auto& [last_steps, last] = rows.back();
        const double cost_growth = (last.total / last_steps) / (first.total / first_steps);
        const double loop_growth =
            ((last.total - last.checkpoint) / last_steps) / ((first.total - first.checkpoint) / first_steps);
        const double size_growth = static_cast<double>(last.answer_bytes) / static_cast<double>(first.answer_bytes);
        std::printf("step cost %zu/%zu: %.1fx (loop's own part %.1fx) against conversation growth %.1fx\n", last_steps,
                    first_steps, cost_growth, loop_growth, size_growth);
    }
    if (!rows.empty() && rows.back().second.step_20 > 0) {
        const auto& [steps, m] = rows.back();
        if (m.step_300 > 0 && steps > 300)
            std::printf("one step at step 300: %.2f ms\n", m.step_300 * 1000);
        std::printf("one step at step 20: %.2f ms, at step %zu: %.2f ms, ratio %.2fx (aim <= 2x)\n",
                    m.step_20 * 1000, steps, m.step_last * 1000, m.step_last / m.step_20);
        std::printf("median step of the same ten: at step 20 %.2f ms, at step %zu %.2f ms, ratio %.2fx\n",
                    m.median_20 * 1000, steps, m.median_last * 1000, m.median_last / m.median_20);
    }
    fs::remove_all(root);
    return 0;
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::agent_loop
