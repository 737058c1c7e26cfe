#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "core/timing.hpp"

namespace kavra {
class Runtime;
}

namespace kavra::host {

// Receives every application event for the windows (the web views' bridge, or the test
// driver). Called from any thread; implementations keep the order of calls.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view name, const Json& payload) = 0;
    // An event whose payload is JSON text written in field order. Sinks that pass text
    // through keep that order; the default reads the text back into a free value.
    virtual void emit_text(std::string_view name, const std::string& payload_text);
    // An event for one window, by its label. Sinks that cannot tell windows apart deliver it
    // like any other event.
    virtual void emit_to(std::string_view window, std::string_view name, const Json& payload);
};

// Runs work on the main thread (the window event loop, or the test driver's loop).
class MainThread {
public:
    virtual ~MainThread() = default;
    virtual void post(std::function<void()> work) = 0;
};

// Ends the process with a message and its source, for broken invariants of our own code.
[[noreturn]] void fatal(std::string_view message, const char* file = __builtin_FILE(),
                        int line = __builtin_LINE());

// The application handle shared by every command and task: the runtime, the state objects
// (one instance per type, registered once, alive until the process ends), application events
// and the way back to the main thread.
class App {
public:
    App(Runtime& runtime, std::shared_ptr<MainThread> main_thread, Timing timing = Timing::defaults());
    ~App();

    App(const App&) = delete;
    App& operator=(const App&) = delete;

    Runtime& runtime() { return runtime_; }
    const Timing& timing() const { return timing_; }
    MainThread& main_thread() { return *main_thread_; }

    // Registers a state object. A second object of the same type is a bug and ends the process.
    template<typename T>
    void manage(std::shared_ptr<T> state)
    {
        manage_erased(std::type_index(typeid(T)), std::move(state), typeid(T).name());
    }

    // The state object of type T, or null when none is registered (yet).
    template<typename T>
    std::shared_ptr<T> try_state() const
    {
        return std::static_pointer_cast<T>(find_erased(std::type_index(typeid(T))));
    }

    // The state object of type T; asking for one that was never registered is a bug.
    template<typename T>
    T& state() const
    {
        auto found = try_state<T>();
        if (!found)
            fatal(std::string("state not registered: ") + typeid(T).name());
        return *found;
    }

    // In-process listeners of one event name; they run on the emitting thread.
    using ListenerId = std::uint64_t;
    ListenerId listen(std::string name, std::function<void(const Json&)> listener);
    void unlisten(ListenerId id);

    // Window sinks receive every event.
    void add_event_sink(std::shared_ptr<EventSink> sink);

    // The types of the registered state objects, in registration order.
    std::vector<std::type_index> registration_order() const;

    // Broadcasts an application event to every window and every listener of that name.
    void emit(std::string_view name, const Json& payload);
    // The same for a payload already written as JSON text (valid JSON), whose member order
    // reaches the windows as written; listeners receive the parsed value.
    void emit_text(std::string_view name, const std::string& payload_text);
    // An application event for the window `window` alone (and the listeners of that name).
    void emit_to(std::string_view window, std::string_view name, const Json& payload);

private:
    void manage_erased(std::type_index type, std::shared_ptr<void> state, const char* name);
    std::shared_ptr<void> find_erased(std::type_index type) const;

    Runtime& runtime_;
    std::shared_ptr<MainThread> main_thread_;
    Timing timing_;

    mutable std::mutex states_mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
    std::vector<std::type_index> order_;

    struct Listener {
        ListenerId id;
        std::string name;
        std::shared_ptr<std::function<void(const Json&)>> fn;
    };
    struct Receivers {
        std::vector<std::shared_ptr<EventSink>> sinks;
        std::vector<std::shared_ptr<std::function<void(const Json&)>>> listeners;
    };
    // The window sinks and the listeners of `name`, as they stand now.
    Receivers receivers(std::string_view name) const;

    mutable std::mutex events_mutex_;
    std::vector<Listener> listeners_;
    std::vector<std::shared_ptr<EventSink>> sinks_;
    ListenerId next_listener_ = 1;
};

}  // namespace kavra::host
