/*
 * Runs each desktop operation as a job on the runtime's blocking pool and brings the result back
 * to the awaiting coroutine. The service holds the back end and the timing and makes the controls;
 * a control's job opens a session, uses it and drops it before the job ends, so no connection
 * stays open between calls. A job works only on copies and returns its failure as a value.
 * Failures of actions and pointer readings reach the caller worded with the action prefix, while
 * those of a capture are passed on as they come.
 */
#include "agent/tools/computer/desktop_control.hpp"

#include <functional>
#include <string>
#include <utility>

#include "computer/desktop_actions.hpp"
#include "computer/encode_jpeg.hpp"
#include "core/runtime.hpp"
#include "platform/desktop_input.hpp"

namespace kavra::agent {

namespace {

namespace asio = boost::asio;

// A pool job that did not complete (the runtime cancelled or dropped it) reads like any other
// failure of the input layer.
Error desktop_job_failed(const Error& error)
{
    // These two texts are already in their final form: a second prefix would double the first one,
    // and the user-moved text must stay exactly equal to its constant for comparisons like this
    // one.
    if (error.message.starts_with(computer::action_failed_prefix) || error.message == computer::user_moved_text)
        return error;
    return Error(error.code, std::string(computer::action_failed_prefix) + error.message, error.detail);
}

// No member changes after construction; the last pointer position, which varies between calls, is
// handed in by the caller of `perform`.
class BackendControl final : public DesktopControl {
public:
    BackendControl(std::shared_ptr<platform::DesktopBackend> backend, Runtime& runtime, const Timing& timing)
        : backend_(std::move(backend)), runtime_(runtime), pauses_(computer::ActionPauses::from(timing))
    {
    }

    asio::awaitable<Result<Capture>> capture() override
    {
        // The job holds its own shared pointer instead of `this`, so the back end stays alive for
        // the pool thread even if the control goes first.
        std::function<Result<Capture>()> job = [backend = backend_]() -> Result<Capture> {
            auto session = backend->open();
            if (!session)
                return session.error();
            auto screen = (*session)->capture();
            // The connection goes before the encoding, which takes longest.
            session->reset();
            if (!screen)
                return screen.error();
            computer::Picture picture{screen->width, screen->height, 4, std::move(screen->rgba)};
            auto jpeg = computer::encode_jpeg(picture);
            if (!jpeg)
                return jpeg.error();
            // The size is that of the encoded picture, not of the screen reading, so it describes
            // the bytes it travels with.
            return Capture{std::move(jpeg->bytes), jpeg->width, jpeg->height};
        };
        co_return co_await run_blocking_result(runtime_, job);
    }

    asio::awaitable<Result<ScreenPoint>> perform(computer::ComputerAction action, ShotSize shot,
                                                 std::optional<ScreenPoint> last) override
    {
        std::optional<platform::ScreenPos> last_at;
        if (last)
            last_at = platform::ScreenPos{last->x, last->y};
        std::function<Result<ScreenPoint>()> job = [backend = backend_, action = std::move(action),
                                                    picture = computer::PictureSize{shot.width, shot.height},
                                                    last_at, pauses = pauses_]() -> Result<ScreenPoint> {
            auto session = backend->open();
            // Only the message of the failed opening is kept. As it now starts with the prefix,
            // `desktop_job_failed` lets it through unchanged.
            if (!session)
                return Error(std::string(computer::action_failed_prefix) + session.error().message);
            auto done = computer::perform_action(**session, action, picture, last_at, pauses);
            if (!done)
                return done.error();
            return ScreenPoint{done->x, done->y};
        };
        auto performed = co_await run_blocking_result(runtime_, job);
        if (!performed)
            co_return desktop_job_failed(performed.error());
        co_return performed;
    }

    asio::awaitable<Result<Pointer>> pointer() override
    {
        std::function<Result<Pointer>()> job = [backend = backend_]() -> Result<Pointer> {
            auto session = backend->open();
            if (!session)
                return Error(std::string(computer::action_failed_prefix) + session.error().message);
            auto reading = computer::read_cursor_position(**session);
            if (!reading)
                return reading.error();
            return Pointer{ScreenPoint{reading->at.x, reading->at.y}, reading->screen.width, reading->screen.height};
        };
        auto read = co_await run_blocking_result(runtime_, job);
        if (!read)
            co_return desktop_job_failed(read.error());
        co_return read;
    }

private:
    std::shared_ptr<platform::DesktopBackend> backend_;
    // Every control made by the service keeps this reference too, so the runtime has to outlive
    // the controls as well.
    Runtime& runtime_;
    computer::ActionPauses pauses_;
};

class BackendDesktopService final : public DesktopService {
public:
    BackendDesktopService(std::shared_ptr<platform::DesktopBackend> backend, Runtime& runtime, const Timing& timing)
        : backend_(std::move(backend)), runtime_(runtime), timing_(timing)
    {
    }

    std::shared_ptr<DesktopControl> make_control() override
    {
        // Support is asked on each call and not remembered; callers have to expect a null control.
        if (!backend_ || !backend_->supported())
            return nullptr;
        return std::make_shared<BackendControl>(backend_, runtime_, timing_);
    }

private:
    std::shared_ptr<platform::DesktopBackend> backend_;
    Runtime& runtime_;
    Timing timing_;
};

}  // namespace

std::shared_ptr<DesktopService> make_desktop_service(std::shared_ptr<platform::DesktopBackend> backend,
                                                     Runtime& runtime, const Timing& timing)
{
    return std::make_shared<BackendDesktopService>(std::move(backend), runtime, timing);
}

}  // namespace kavra::agent
