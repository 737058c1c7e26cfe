#include "site/callback_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <tuple>
#include <cerrno>
#include <exception>
#include <iterator>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "core/url.hpp"
#include "core/url_encoding.hpp"
#include "core/within_limit.hpp"

namespace kavra::site {

namespace {

namespace asio = boost::asio;

constexpr std::string_view not_found_response =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
    "Connection: close\r\nContent-Length: 0\r\n\r\n";

CallbackJudgement page_answer(std::string_view status_line, std::string_view title, std::string_view text,
                              CallbackDecision decision)
{
    return CallbackJudgement{callback_response(status_line, callback_page(title, text)), std::move(decision)};
}

using DecisionChannel = asio::experimental::channel<void(boost::system::error_code, CallbackDecision)>;

// What the listener knows of one connection's progress, shared with its task on the strand.
struct ConnectionState {
    bool request_read = false;  // its request is read (or its budget spent): it is being answered
    bool dropped = false;       // its task was told to stop to make room
};

// The tasks of one listener and the decision they bring, shared with the tasks and touched only
// on the listener's strand. Each task has a stop signal of its own, kept here until the task has
// ended, because a task's cancellation slot points into its signal.
struct ListenerTasks {
    struct Task {
        asio::cancellation_signal stop;
        std::shared_ptr<ConnectionState> connection;  // none for the accepting task
    };

    explicit ListenerTasks(const asio::any_io_executor& strand)
        : decision(strand, 1)
    {
    }

    // Runs `task` on `strand` until it ends or `stop_all` stops it; once the tasks were stopped,
    // `task` is dropped without running (a connection it holds is closed). Tasks are kept in the
    // order they were started, so the first connection found is the oldest.
    void spawn(const asio::any_io_executor& strand, asio::awaitable<void> task, const std::shared_ptr<ListenerTasks>& self,
               std::shared_ptr<ConnectionState> connection = nullptr)
    {
        if (stopped)
            return;
        tasks.emplace_back();
        auto entry = std::prev(tasks.end());
        entry->connection = std::move(connection);
        // The ended task's frame still reaches into its signal while this handler runs (the
        // handler is called from inside it), so the signal goes only in a later turn.
        auto forget = [strand, self, entry](std::exception_ptr) {
            asio::post(strand, [self, entry] { self->tasks.erase(entry); });
        };
        asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(entry->stop.slot(), std::move(forget)));
    }

    // Each stop only starts a task's cancellation (its wait ends later, as a handler of its own),
    // so no entry leaves the list while it is walked.
    void stop_all()
    {
        stopped = true;
        for (auto& task : tasks)
            task.stop.emit(asio::cancellation_type::terminal);
    }

    // Connections still reading their request and not yet dropped.
    std::size_t waiting_connections() const
    {
        return static_cast<std::size_t>(std::count_if(tasks.begin(), tasks.end(), [](const Task& task) {
            return task.connection && !task.connection->request_read && !task.connection->dropped;
        }));
    }

    // Stops the oldest connection that has not sent a whole request: it is closed unanswered
    // and brings no decision. A connection being answered is left to finish (its write is
    // bounded). Whether there was one to drop.
    bool drop_oldest_waiting()
    {
        for (auto& task : tasks)
            if (task.connection && !task.connection->request_read && !task.connection->dropped) {
                task.connection->dropped = true;
                task.stop.emit(asio::cancellation_type::terminal);
                return true;
            }
        return false;
    }

    DecisionChannel decision;  // the first code or refusal; later ones are dropped
    std::list<Task> tasks;
    bool stopped = false;
};

// Stops every task of the listener when the wait for its decision ends, however it ends.
struct StopTasksOnExit {
    std::shared_ptr<ListenerTasks> tasks;
    ~StopTasksOnExit() { tasks->stop_all(); }
};

asio::awaitable<CallbackDecision> handle_connection(asio::ip::tcp::socket socket, std::string expected_state,
                                                    CallbackLimits limits, std::shared_ptr<ConnectionState> state);

asio::awaitable<void> serve_one_connection(asio::ip::tcp::socket socket, std::string expected_state,
                                           CallbackLimits limits, std::shared_ptr<ListenerTasks> tasks,
                                           std::shared_ptr<ConnectionState> state)
{
    auto handling = handle_connection(std::move(socket), std::move(expected_state), limits, std::move(state));
    CallbackDecision decision = co_await std::move(handling);
    if (decision.kind != CallbackDecision::Kind::keep_waiting)
        (void)tasks->decision.try_send(boost::system::error_code(), std::move(decision));
}

// An accept that failed for want of descriptors or memory: only closing something of ours
// makes the next one succeed.
bool is_exhaustion(const boost::system::error_code& error)
{
    return error == asio::error::no_descriptors || error == asio::error::no_buffer_space
        || error == asio::error::no_memory
        || (error.category() == boost::system::system_category() && error.value() == ENFILE);
}

// Accepts connections for as long as it runs, each handed to a task of its own at once.
asio::awaitable<void> accept_callbacks(asio::ip::tcp::acceptor acceptor, std::string expected_state,
                                       CallbackLimits limits, std::shared_ptr<ListenerTasks> tasks)
{
    auto strand = co_await asio::this_coro::executor;
    asio::steady_timer pause_timer(strand);
    std::chrono::milliseconds pause{0};
    for (;;) {
        boost::system::error_code error;
        asio::ip::tcp::socket socket(strand);
        if (limits.before_accept)
            error = limits.before_accept(pause);
        if (!error) {
            auto accepting = acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            std::tie(error, socket) = co_await std::move(accepting);
        }
        if (error == asio::error::operation_aborted)
            co_return;
        if (error) {
            // The connection waiting to be accepted stays queued, so an accept tried again at
            // once fails again at once: the loop would spin. It pauses instead, longer each
            // time, and closes the oldest waiting connection so that the next accept can get
            // a descriptor.
            if (is_exhaustion(error))
                (void)tasks->drop_oldest_waiting();
            pause = pause.count() == 0 ? limits.accept_pause_first : std::min(pause * 2, limits.accept_pause_max);
            pause_timer.expires_after(pause);
            auto pausing = pause_timer.async_wait(asio::as_tuple(asio::use_awaitable));
            auto [pause_error] = co_await std::move(pausing);
            if (pause_error == asio::error::operation_aborted)
                co_return;
            continue;
        }
        pause = std::chrono::milliseconds(0);
        // A connection past the cap makes room by dropping the oldest one still waiting, so
        // idle connections never keep the browser's callback from being served.
        if (tasks->waiting_connections() >= limits.connections)
            (void)tasks->drop_oldest_waiting();
        auto state = std::make_shared<ConnectionState>();
        tasks->spawn(strand, serve_one_connection(std::move(socket), expected_state, limits, tasks, state), tasks, state);
    }
}

std::string form_piece(std::string_view piece)
{
    std::string spaced(piece);
    for (char& c : spaced) {
        if (c == '+')
            c = ' ';
    }
    return to_well_formed_utf8(percent_decode(spaced));
}

}  // namespace

std::string callback_response(std::string_view status_line, std::string_view body)
{
    std::string out = "HTTP/1.1 ";
    out += status_line;
    out += "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

std::string callback_page(std::string_view title, std::string_view text)
{
    std::string page = R"page(<!doctype html>
<html lang="ru">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>)page";
    page += title;
    page += R"page( — Кавра</title>
<style>
:root{color-scheme:light dark;--bg:#fff;--fg:#231f20;--muted:#6d6e71;--accent:#e9a30c}
@media (prefers-color-scheme:dark){:root{--bg:#231f20;--fg:#fff;--muted:#939598;--accent:#f4b740}}
html,body{margin:0;height:100%;background:var(--bg);color:var(--fg);font:16px/1.5 -apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,sans-serif}
main{min-height:100%;display:flex;flex-direction:column;align-items:center;justify-content:center;gap:14px;padding:32px;box-sizing:border-box;text-align:center}
h1{margin:0;font-size:22px;font-weight:600}
p{margin:0;color:var(--muted);max-width:420px}
</style>
</head>
<body>
<main>
<svg width="56" height="56" viewBox="0 0 56 56" aria-hidden="true"><circle cx="28" cy="28" r="24" fill="none" stroke="var(--fg)" stroke-width="3"/><path d="M28 14 L31 25 L42 28 L31 31 L28 42 L25 31 L14 28 L25 25 Z" fill="var(--accent)"/></svg>
<h1>)page";
    page += title;
    page += "</h1>\n<p>";
    page += text;
    page += "</p>\n</main>\n</body>\n</html>\n";
    return page;
}

std::map<std::string, std::string> parse_form_query(std::string_view query)
{
    std::map<std::string, std::string> pairs;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty())
            continue;
        auto eq = piece.find('=');
        std::string name = form_piece(piece.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : form_piece(piece.substr(eq + 1));
        pairs[std::move(name)] = std::move(value);
    }
    return pairs;
}

CallbackJudgement judge_callback_request(std::string_view request, std::string_view expected_state)
{
    const CallbackJudgement not_found{std::string(not_found_response), {}};
    std::string text = to_well_formed_utf8(request);
    std::string_view first_line = text;
    if (auto end = first_line.find('\n'); end != std::string_view::npos)
        first_line = first_line.substr(0, end);
    if (first_line.ends_with('\r'))
        first_line.remove_suffix(1);
    std::vector<std::string_view> words;
    while (!first_line.empty()) {
        auto start = first_line.find_first_not_of(" \t");
        if (start == std::string_view::npos)
            break;
        first_line.remove_prefix(start);
        auto end = first_line.find_first_of(" \t");
        words.push_back(first_line.substr(0, end));
        first_line = end == std::string_view::npos ? std::string_view() : first_line.substr(end);
    }
    if (words.size() < 2 || words[0] != "GET")
        return not_found;
    auto url = Url::parse("http://127.0.0.1" + std::string(words[1]));
    if (!url || url->pathname() != "/callback")
        return not_found;

    auto pairs = parse_form_query(url->query().value_or(""));
    auto state = pairs.find("state");
    if (state == pairs.end() || state->second != expected_state)
        return page_answer("400 Bad Request", "Эта ссылка от другой попытки входа",
                           "Вернитесь в приложение «Кавра» и нажмите «Войти» ещё раз.", {});
    if (pairs.contains("error"))
        return page_answer("200 OK", "Вход отклонён", "Приложение не получило доступ. Окно можно закрыть.",
                           {CallbackDecision::Kind::refused, {}});
    auto code = pairs.find("code");
    if (code != pairs.end() && !code->second.empty())
        return page_answer("200 OK", "Готово",
                           "Вход разрешён — вернитесь в приложение «Кавра». Эту вкладку можно закрыть.",
                           {CallbackDecision::Kind::code, code->second});
    return page_answer("400 Bad Request", "Нет кода входа", "Нажмите «Войти» в приложении ещё раз.", {});
}

asio::awaitable<CallbackDecision> handle_callback_connection(asio::ip::tcp::socket socket, std::string expected_state,
                                                             CallbackLimits limits)
{
    return handle_connection(std::move(socket), std::move(expected_state), limits, nullptr);
}

namespace {

asio::awaitable<CallbackDecision> handle_connection(asio::ip::tcp::socket socket, std::string expected_state,
                                                    CallbackLimits limits, std::shared_ptr<ConnectionState> state)
{
    const auto budget_end = std::chrono::steady_clock::now() + limits.budget;
    std::string request;
    request.reserve(2048);
    std::array<char, callback_read_bytes> buffer;
    while (request.size() < callback_request_max_bytes) {
        if (request.size() >= 4 && request.find("\r\n\r\n") != std::string::npos)
            break;
        auto now = std::chrono::steady_clock::now();
        if (now >= budget_end)
            break;
        auto reading = socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        auto limited = within_limit(std::move(reading), std::min<std::chrono::steady_clock::duration>(
                                                            limits.read, budget_end - now));
        auto read = co_await std::move(limited);
        if (!read)
            break;
        auto [error, count] = *read;
        if (error || count == 0)
            break;
        request.append(buffer.data(), count);
    }
    if (state)
        state->request_read = true;

    CallbackJudgement judged = judge_callback_request(request, expected_state);
    boost::system::error_code ignored;
    // A write that cannot finish within one read limit is given up: the browser is gone or
    // not reading, and the sign-in must not wait on it.
    auto writing = asio::async_write(socket, asio::buffer(judged.response), asio::as_tuple(asio::use_awaitable));
    auto write_limited = within_limit(std::move(writing), limits.read);
    (void)co_await std::move(write_limited);
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
    co_return judged.decision;
}

}  // namespace

asio::awaitable<CallbackDecision> serve_callback_listener(asio::ip::tcp::acceptor acceptor, std::string expected_state,
                                                          CallbackLimits limits)
{
    auto strand = co_await asio::this_coro::executor;
    auto tasks = std::make_shared<ListenerTasks>(strand);
    StopTasksOnExit stop_on_exit{tasks};
    tasks->spawn(strand, accept_callbacks(std::move(acceptor), std::move(expected_state), limits, tasks), tasks);
    auto receiving = tasks->decision.async_receive(asio::as_tuple(asio::use_awaitable));
    auto [error, decision] = co_await std::move(receiving);
    if (error)
        co_return CallbackDecision{};  // this wait was cancelled: nothing was decided
    co_return decision;
}

}  // namespace kavra::site
