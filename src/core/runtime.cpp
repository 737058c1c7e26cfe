/*
 * Owns the two thread pools, hands out their executors and shuts them down. Destruction goes
 * through stop(), so queued work is dropped unless join() was called before.
 */
#include "core/runtime.hpp"

#include <algorithm>
#include <thread>

namespace kavra {

namespace {

unsigned worker_count(unsigned asked)
{
    if (asked)
        return asked;
    // hardware_concurrency() may return 0 when the count is unknown; the minimum covers that case
    // too.
    return std::max(2u, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(Threads threads)
    : workers_(std::make_unique<asio::thread_pool>(worker_count(threads.workers)))
    , blocking_(std::make_unique<asio::thread_pool>(threads.blocking ? threads.blocking : 8))
{
}

Runtime::Runtime()
    : Runtime(Threads{})
{
}

Runtime::~Runtime()
{
    stop();
}

asio::any_io_executor Runtime::executor()
{
    return workers_->get_executor();
}

asio::any_io_executor Runtime::blocking_executor()
{
    return blocking_->get_executor();
}

void Runtime::join()
{
    workers_->join();
    blocking_->join();
}

namespace detail {

std::string blocking_failure_text(const std::exception_ptr& thrown)
{
    std::string text = "фоновая задача не завершилась: ";
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& ex) {
        text += ex.what();
    } catch (...) {
        text += "неизвестная ошибка";
    }
    return text;
}

}  // namespace detail

void Runtime::stop()
{
    // Both pools are told to stop before either is joined, so neither goes on taking queued work
    // while the other winds down. A function already running still finishes first.
    workers_->stop();
    blocking_->stop();
    workers_->join();
    blocking_->join();
}

}  // namespace kavra
