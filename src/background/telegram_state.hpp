#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "background/telegram_config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace kavra {
class Credentials;
struct Timing;
}  // namespace kavra

namespace kavra::http {
class HttpClient;
}

namespace kavra::background {

// Telegram's public addresses: the Bot API endpoint and the short-link host.
inline constexpr std::string_view telegram_api_address = "https://api.telegram.org";
inline constexpr std::string_view telegram_link_address = "https://t.me";

// The addresses start-up uses: Telegram's own, or KAVRA_TELEGRAM_API and KAVRA_TELEGRAM_LINK in
// a program linked with the test switches on (a fake Bot API on 127.0.0.1).
std::string configured_telegram_api();
std::string configured_telegram_link();

// The bridge's HTTP client: the start-up clients' settings, direct (no proxy) when the Bot API
// address is on this machine or network.
Result<std::shared_ptr<http::HttpClient>> make_telegram_client(std::string_view api_base, std::string user_agent,
                                                              const Timing& timing);

// A notify-one signal with a single stored permit: a signal while nobody waits ends the next
// wait at once, and several signals before a wait count as one. Thread-safe.
class WakeSignal {
public:
    explicit WakeSignal(boost::asio::any_io_executor executor);
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    void notify();
    // Takes the stored permit without waiting; false when there is none.
    bool try_take();
    // Ends when a permit is (or becomes) available, taking it. Cancellable through the
    // awaiting operation's slot (the wait then throws operation_aborted).
    boost::asio::awaitable<void> wait();

private:
    struct Waiter;
    boost::asio::any_io_executor executor_;
    std::mutex mutex_;
    bool permit_ = false;
    std::deque<std::weak_ptr<Waiter>> waiters_;
};

// The pending link code: six digits and the (monotonic) instant it was made. It stays stored
// after it expires, until a successful link, a new code or too many wrong guesses remove it.
struct LinkCode {
    std::string code;
    std::chrono::steady_clock::time_point made;
    int wrong_attempts = 0;
};

// A code is shown and accepted while its age in whole seconds is at most this.
inline constexpr std::chrono::seconds link_code_max_age{599};
// The wrong guess that removes the pending code: anyone who finds the bot may send codes, and a
// hit makes that person the owner, so guessing is cut short.
inline constexpr int link_code_max_wrong = 5;

enum class LinkAttempt {
    matched,  // the code was right and is removed
    wrong,    // a valid code is pending and this is not it
    no_code,  // no valid code is pending
};

// The six-digit code made from four random bytes (their unsigned 32-bit value in the machine's byte order,
// modulo 1,000,000, zero-padded).
std::string link_code_from_bytes(const unsigned char (&bytes)[4]);

// What a pending question waits for: consent to a tool call, approval of a plan, or answers to
// the agent's own questions.
enum class QuestionKind { permission, plan, question };

// An ask of a bot-started run, waiting for the owner's button or text.
struct PendingQuestion {
    std::optional<std::int64_t> message;  // the Telegram message carrying its buttons, once sent
    std::string chat_id;                  // the local chat whose run asked
    std::string ask_id;                   // the ask's id within that run
    QuestionKind kind = QuestionKind::permission;
    Json questions = Json::array();       // questions not yet answered (kind question)
    Json answers = Json::object();        // question text -> answer given so far (kind question)
};

// The Telegram bridge's state, built once at start-up and shared by every command and task.
// Each changing field sits behind its own short lock, never held across a wait or a network
// call, and no method holds two of them at once.
class Telegram {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Fills a buffer from the system's cryptographic random source; false when it cannot.
    using RandomSource = std::function<bool(unsigned char*, std::size_t)>;

    struct Setup {
        std::filesystem::path path;  // telegram.json in the home folder
        BotConfig config;
        std::string api_base;   // requests go to "{api_base}/bot{token}/{method}"
        std::string link_base;  // the short-link address the owner's link starts with
        std::shared_ptr<const http::HttpClient> client;
        std::chrono::milliseconds request_limit{};  // one Bot API call, head and body (from Timing)
        std::chrono::milliseconds retry_after_cap{};  // the longest wait Telegram's 429 may ask for
    };

    Telegram(Setup setup, boost::asio::any_io_executor executor);

    const std::filesystem::path& path() const { return path_; }
    const std::string& api_base() const { return api_base_; }
    const std::string& link_base() const { return link_base_; }
    const http::HttpClient& client() const { return *client_; }
    std::chrono::milliseconds request_limit() const { return request_limit_; }
    std::chrono::milliseconds retry_after_cap() const { return retry_after_cap_; }

    // Tests replace the clock and the random source before any command runs.
    void set_clock(Clock clock) { clock_ = std::move(clock); }
    void set_random_source(RandomSource source) { random_ = std::move(source); }

    // A copy of the settings, taken under their lock.
    BotConfig config() const;
    // Applies `change` under the settings lock and saves the whole record; a failed save keeps
    // the change in memory (the next successful save writes it). Blocking.
    Result<BotConfig> change_config(const std::function<void(BotConfig&)>& change);
    // Sets the owner and enables the bot, then saves. Blocking.
    Result<BotConfig> bind_owner(std::int64_t owner_id, std::int64_t owner_chat, std::optional<std::string> owner_name);
    // Forgets the local chat the bot writes into, then saves. Blocking.
    Result<void> forget_chat();

    // Makes a new code from four random bytes and stores it in place of any other.
    Result<std::string> new_link_code();
    // The stored code while it is valid.
    std::optional<std::string> valid_link_code() const;
    // Whether any code is stored, valid or expired (the poller keeps polling while one is).
    bool has_link_code() const;
    // Checks a code sent to the bot; see LinkAttempt.
    LinkAttempt try_link_code(std::string_view code);

    std::optional<std::string> last_error() const;
    void set_last_error(std::optional<std::string> error);

    std::optional<std::string> current_chat() const;
    void set_current_chat(std::optional<std::string> chat);

    void queue_step_line(std::string line);
    // Takes every queued step line, leaving the queue empty.
    std::vector<std::string> take_step_lines();

    // Stores a question under the counter's next number and returns that number; the counter
    // wraps from 4294967295 to 1, never 0. A record already under the number is replaced.
    std::uint32_t register_question(PendingQuestion question);
    // Tests start the counter elsewhere to see it wrap.
    void set_question_counter(std::uint32_t next);
    // Removes and returns the record with this number.
    std::optional<PendingQuestion> take_question(std::uint32_t number);
    // Notes the message that carries the record's buttons, when the record still waits.
    void note_question_message(std::uint32_t number, std::int64_t message);
    // Removes and returns the lowest-numbered record of the agent's own questions.
    std::optional<PendingQuestion> take_first_question();
    // Removes and returns every record of `chat_id` (and of `ask_id` when given).
    std::vector<PendingQuestion> take_questions_of(std::string_view chat_id,
                                                   std::optional<std::string_view> ask_id = std::nullopt);
    std::size_t pending_questions() const;

    // The forwarded agent events, handled one after another in the order the runtime emitted
    // them (a run's steps before its end). `queue_event` answers true when no drainer is at
    // work and the caller must start one; `next_event` hands the drainer the next event, or
    // none when the queue is empty, which ends its turn.
    bool queue_event(Json event);
    std::optional<Json> next_event();

    // The short tasks of the bridge (event handling, titles, re-sent questions) in flight: the
    // exit waits for them, so no request of theirs is cut off with the runtime.
    void task_started();
    void task_ended();
    // Waits until no short task is in flight or `until` passes; false when time ran out.
    bool wait_tasks_done(std::chrono::steady_clock::time_point until);

    // The handle through which the exit ends the bridge's long-lived tasks; set once when they
    // start (its type belongs to the code that starts them).
    void keep_tasks(std::shared_ptr<void> tasks) { tasks_ = std::move(tasks); }
    const std::shared_ptr<void>& tasks() const { return tasks_; }

    void wake_poller() { wake_.notify(); }
    WakeSignal& wake_signal() { return wake_; }

    // The TelegramStatus record, keys in their fixed order. Reads the credentials store for
    // `hasToken`: blocking.
    OrderedJson status(Credentials& credentials) const;

private:
    bool is_valid(const LinkCode& code) const;

    std::filesystem::path path_;
    std::string api_base_;
    std::string link_base_;
    std::shared_ptr<const http::HttpClient> client_;
    std::chrono::milliseconds request_limit_;
    std::chrono::milliseconds retry_after_cap_;
    Clock clock_;
    RandomSource random_;

    mutable std::mutex config_mutex_;
    BotConfig config_;
    mutable std::mutex code_mutex_;
    std::optional<LinkCode> code_;
    mutable std::mutex error_mutex_;
    std::optional<std::string> last_error_;
    mutable std::mutex chat_mutex_;
    std::optional<std::string> current_chat_;
    // The counter and the map share this lock, so a number is taken and used in one step.
    mutable std::mutex questions_mutex_;
    std::map<std::uint32_t, PendingQuestion> questions_;
    std::uint32_t question_counter_ = 1;
    std::mutex events_mutex_;
    std::deque<Json> events_;
    bool draining_ = false;
    mutable std::mutex steps_mutex_;
    std::vector<std::string> step_lines_;
    WakeSignal wake_;
    std::shared_ptr<void> tasks_;
    std::mutex busy_mutex_;
    std::condition_variable busy_changed_;
    int busy_tasks_ = 0;
};

// The bot token from the credentials store; a store that cannot be read counts as none.
// Blocking.
std::optional<std::string> bot_token(Credentials& credentials);

// `text` with every occurrence of `token` replaced by "***", so the token never reaches an
// error text, a status or a log line.
std::string hide_token(std::string text, std::string_view token);

}  // namespace kavra::background
