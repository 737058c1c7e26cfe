/*
 * Holds the application's shared state objects and delivers its events. States are stored
 * type-erased under their type, and a lookup hands back shared ownership. An emit copies the
 * current sinks and the matching listeners under the events lock, releases it, then calls the
 * sinks first and the listeners after them on the emitting thread. States and events have separate
 * mutexes, so a state lookup does not wait for event bookkeeping.
 */
#include "host/app.hpp"

#include <cstdio>
#include <cstdlib>

namespace kavra::host {

void fatal(std::string_view message, const char* file, int line)
{
    // A string_view need not end in a null byte, so the length is passed as the precision.
    std::fprintf(stderr, "%.*s (%s:%d)\n", static_cast<int>(message.size()), message.data(), file, line);
    std::fflush(stderr);
    std::abort();
}

App::App(Runtime& runtime, std::shared_ptr<MainThread> main_thread, Timing timing)
    : runtime_(runtime)
    , main_thread_(std::move(main_thread))
    , timing_(timing)
{
}

App::~App() = default;

void App::manage_erased(std::type_index type, std::shared_ptr<void> state, const char* name)
{
    std::lock_guard lock(states_mutex_);
    // `emplace` leaves an existing entry alone and reports false, which is how a second object of
    // one type is noticed. The order list changes under the same lock, so both always hold the
    // same types.
    if (!states_.emplace(type, std::move(state)).second)
        fatal(std::string("state registered twice: ") + name);
    order_.push_back(type);
}

std::vector<std::type_index> App::registration_order() const
{
    std::lock_guard lock(states_mutex_);
    return order_;
}

std::shared_ptr<void> App::find_erased(std::type_index type) const
{
    std::lock_guard lock(states_mutex_);
    auto it = states_.find(type);
    return it == states_.end() ? nullptr : it->second;
}

App::ListenerId App::listen(std::string name, std::function<void(const Json&)> listener)
{
    std::lock_guard lock(events_mutex_);
    // Ids count up from 1 and are not reused, so a stale id removes nobody else's listener.
    ListenerId id = next_listener_++;
    listeners_.push_back({id, std::move(name), std::make_shared<std::function<void(const Json&)>>(std::move(listener))});
    return id;
}

void App::unlisten(ListenerId id)
{
    std::lock_guard lock(events_mutex_);
    // An emit that has already taken its copy still calls the listener after this returns; the
    // shared pointer keeps the function alive until then.
    std::erase_if(listeners_, [id](const Listener& l) { return l.id == id; });
}

void App::add_event_sink(std::shared_ptr<EventSink> sink)
{
    std::lock_guard lock(events_mutex_);
    sinks_.push_back(std::move(sink));
}

void EventSink::emit_text(std::string_view name, const std::string& payload_text)
{
    if (auto value = parse_json(payload_text))
        emit(name, *value);
}

void EventSink::emit_to(std::string_view, std::string_view name, const Json& payload)
{
    emit(name, payload);
}

App::Receivers App::receivers(std::string_view name) const
{
    // Copied out so that a listener may emit or subscribe without deadlock.
    Receivers out;
    std::lock_guard lock(events_mutex_);
    out.sinks = sinks_;
    for (auto& l : listeners_) {
        if (l.name == name)
            out.listeners.push_back(l.fn);
    }
    return out;
}

void App::emit_text(std::string_view name, const std::string& payload_text)
{
    Receivers to = receivers(name);
    for (auto& sink : to.sinks)
        sink->emit_text(name, payload_text);
    // Text is parsed only when a listener needs it, and once for all of them. Sinks have the text
    // by then, so invalid JSON reaches them but no listener.
    if (to.listeners.empty())
        return;
    auto value = parse_json(payload_text);
    if (!value)
        return;
    for (auto& fn : to.listeners)
        (*fn)(*value);
}

void App::emit(std::string_view name, const Json& payload)
{
    Receivers to = receivers(name);
    for (auto& sink : to.sinks)
        sink->emit(name, payload);
    for (auto& fn : to.listeners)
        (*fn)(payload);
}

void App::emit_to(std::string_view window, std::string_view name, const Json& payload)
{
    Receivers to = receivers(name);
    for (auto& sink : to.sinks)
        sink->emit_to(window, name, payload);
    for (auto& fn : to.listeners)
        (*fn)(payload);
}

}  // namespace kavra::host
