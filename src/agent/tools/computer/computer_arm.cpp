#include "agent/tools/computer/computer_arm.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/runtime/agent_services.hpp"
#include "agent/runtime/run_params.hpp"
#include "chats/attachments.hpp"
#include "computer/computer_action.hpp"
#include "core/async_lock.hpp"
#include "core/text.hpp"

namespace kavra::agent {

namespace asio = boost::asio;

namespace {

const char* const screenshot_first_text =
    "Сначала сделай снимок экрана (action screenshot): координаты — в его пикселях.";

// One desktop action at a time in the whole process: two runs acting on one screen would each
// see the other's clicks land between their own action and its screenshot.
AsyncLock& computer_action_lock()
{
    static AsyncLock lock;
    return lock;
}

asio::awaitable<void> steady_pause(std::chrono::milliseconds pause)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    co_await timer.async_wait(asio::use_awaitable);
}

std::string computer_action_name(const Json& input)
{
    if (!input.is_object())
        return {};
    auto it = input.find("action");
    if (it == input.end() || !it->is_string())
        return {};
    return std::string(text::trim(it->get_ref<const std::string&>()));
}

// The `wait` action's pause in seconds: `duration` when it is a JSON number, pulled into
// 0 … the longest wait; otherwise the default.
double computer_wait_seconds(const Json& input, const Timing& timing)
{
    const double longest = static_cast<double>(timing.computer_wait_max.count()) / 1000.0;
    double seconds = static_cast<double>(timing.computer_wait_default.count()) / 1000.0;
    if (input.is_object())
        if (auto it = input.find("duration"); it != input.end() && it->is_number())
            seconds = it->get<double>();
    if (!(seconds > 0))
        return 0;
    return std::min(seconds, longest);
}

// The one place a screenshot becomes an attachment of the chat.
Result<chats::Attachment> store_screenshot(const std::filesystem::path& attachments_dir, const std::string& jpeg)
{
    return chats::save_attachment_checked(attachments_dir, "screen.jpg", "image/jpeg", jpeg);
}

Json computer_meta(const std::string& action)
{
    return Json{{"action", action}};
}

// Captures the screen, stores the picture and remembers its size as the one the model's next
// coordinates refer to. `prefix` reports what happened before.
asio::awaitable<ToolOutcome> take_screenshot(DesktopControl& control, const RunParams& params, std::string prefix,
                                             Json meta)
{
    auto capturing = control.capture();
    Result<DesktopControl::Capture> captured = co_await std::move(capturing);
    if (!captured)
        co_return ToolOutcome::error(prefix + "снимок экрана не получился: " + captured.error().message, std::move(meta));
    auto stored = store_screenshot(params.attachments_dir, captured->jpeg);
    if (!stored)
        co_return ToolOutcome::error(prefix + "снимок экрана не получился: " + stored.error().message, std::move(meta));
    control.set_shot(DesktopControl::ShotSize{captured->width, captured->height});
    meta["width"] = captured->width;
    meta["height"] = captured->height;
    ToolOutcome outcome = ToolOutcome::ok(prefix + "Снимок экрана " + std::to_string(captured->width) + "×"
                                              + std::to_string(captured->height)
                                              + " приложен ниже: координаты действий — в его пикселях.",
                                          std::move(meta));
    outcome.attachment = std::move(*stored);
    co_return outcome;
}

// The pointer in pixels of the latest screenshot: scaled by the screenshot's share of the
// screen, rounded, never clamped.
asio::awaitable<ToolOutcome> cursor_position(DesktopControl& control, DesktopControl::ShotSize shot, Json meta)
{
    auto reading = control.pointer();
    Result<DesktopControl::Pointer> pointer = co_await std::move(reading);
    if (!pointer)
        co_return ToolOutcome::error(pointer.error().message, std::move(meta));
    const auto scaled = [](std::int32_t at, std::uint32_t screen, std::uint32_t picture) {
        return std::llround(static_cast<double>(at) / static_cast<double>(std::max<std::uint32_t>(screen, 1))
                            * static_cast<double>(picture));
    };
    const long long x = scaled(pointer->at.x, pointer->screen_width, shot.width);
    const long long y = scaled(pointer->at.y, pointer->screen_height, shot.height);
    meta["x"] = x;
    meta["y"] = y;
    co_return ToolOutcome::ok("Курсор в точке [" + std::to_string(x) + ", " + std::to_string(y) + "] снимка "
                                  + std::to_string(shot.width) + "×" + std::to_string(shot.height) + ".",
                              std::move(meta));
}

// The action's failure as the model reads it: the input layer's texts carry their prefix
// already, and the stop text stays as it is and ends control for the rest of the run.
ToolOutcome action_failure(DesktopControl& control, std::string text, Json meta)
{
    if (text == computer::user_moved_text)
        control.stop();
    else if (!text.starts_with(computer::action_failed_prefix))
        text = std::string(computer::action_failed_prefix) + text;
    return ToolOutcome::error(std::move(text), std::move(meta));
}

// The setup travels with the call, so replacing the registered arm never pulls it away.
asio::awaitable<ToolOutcome> computer_call(std::shared_ptr<const ComputerArmSetup> own, const ToolCallContext& context,
                                           const ToolCall& call)
{
    const ComputerArmSetup& setup = *own;
    const RunParams& params = context.params;
    const std::string action = computer_action_name(call.input);
    Json meta = computer_meta(action);
    // The executor sends calls only to runs with control; the check keeps a direct call safe.
    std::shared_ptr<DesktopControl> control = params.desktop;
    if (!control)
        co_return ToolOutcome::error("управление компьютером недоступно", std::move(meta));

    auto locking = computer_action_lock().acquire();
    AsyncLock::Held held = co_await std::move(locking);

    const DesktopControl::State state = control->state();
    if (state.stopped)
        co_return ToolOutcome::error(std::string(computer::user_moved_text), std::move(meta));

    if (action == "screenshot") {
        auto shooting = take_screenshot(*control, params, std::string(), std::move(meta));
        co_return co_await std::move(shooting);
    }
    if (action == "wait") {
        const double seconds = computer_wait_seconds(call.input, setup.timing);
        const auto pause = std::chrono::milliseconds(std::llround(seconds * 1000.0));
        auto pausing = setup.pause ? setup.pause(pause) : steady_pause(pause);
        co_await std::move(pausing);
        const std::string prefix = "Подождал " + computer::shortest_decimal(seconds) + " с. ";
        auto shooting = take_screenshot(*control, params, prefix, std::move(meta));
        co_return co_await std::move(shooting);
    }
    if (!state.shot)
        co_return ToolOutcome::error(screenshot_first_text, std::move(meta));
    if (action == "cursor_position") {
        auto reading = cursor_position(*control, *state.shot, std::move(meta));
        co_return co_await std::move(reading);
    }

    auto parsed = computer::parse_computer_action(action, call.input, state.shot->width, state.shot->height);
    if (!parsed)
        co_return ToolOutcome::error(parsed.error().message, std::move(meta));
    const std::string prefix = parsed->summary + " ";
    auto performing = control->perform(std::move(*parsed), *state.shot, state.last);
    Result<DesktopControl::ScreenPoint> done = co_await std::move(performing);
    if (!done)
        co_return action_failure(*control, done.error().message, std::move(meta));
    control->set_last(*done);
    // The screen needs a moment to show what the action did.
    auto settling = setup.pause ? setup.pause(setup.timing.computer_settle) : steady_pause(setup.timing.computer_settle);
    co_await std::move(settling);
    auto shooting = take_screenshot(*control, params, prefix, std::move(meta));
    co_return co_await std::move(shooting);
}

}  // namespace

ToolArm make_computer_arm(ComputerArmSetup setup)
{
    auto shared = std::make_shared<const ComputerArmSetup>(std::move(setup));
    return [shared](const ToolCallContext& context, const ToolCall& call) {
        return computer_call(shared, context, call);
    };
}

void register_computer_tool_arm()
{
    register_tool_arm(arm_computer, make_computer_arm(ComputerArmSetup{}));
}

}  // namespace kavra::agent
