/*
 * Holds the state that the parts of the Telegram bridge share: settings, link code, last error,
 * current chat, step lines, waiting questions, events and the count of running tasks. Each of
 * these has its own mutex, and the methods hand out copies or moved values, not references to
 * guarded data. Step lines, questions and events are moved out under their lock, so one caller
 * gets each of them. WakeSignal stands apart: it lets a coroutine sleep until notify() and
 * remembers one notification that found nobody waiting.
 */
#include "background/telegram_state.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <utility>

#include "core/credentials.hpp"
#include "core/http/client.hpp"
#include "core/random_bytes.hpp"
#include "core/test_switches.hpp"
#include "core/url.hpp"
#include "llm/local_host.hpp"

namespace kavra::background {

namespace asio = boost::asio;

namespace {

// The variable counts only while the test switches are on; an unset or empty one leaves the
// fallback.
std::string telegram_address_from(const char* variable, std::string_view fallback)
{
    if (test_switches_on()) {
        if (const char* env = std::getenv(variable); env && *env)
            return env;
    }
    return std::string(fallback);
}

}  // namespace

std::string configured_telegram_api()
{
    return telegram_address_from("KAVRA_TELEGRAM_API", telegram_api_address);
}

std::string configured_telegram_link()
{
    return telegram_address_from("KAVRA_TELEGRAM_LINK", telegram_link_address);
}

Result<std::shared_ptr<http::HttpClient>> make_telegram_client(std::string_view api_base, std::string user_agent,
                                                              const Timing& timing)
{
    // A local address is reached directly, as a proxy would look for it on its own machine. An
    // address that does not parse gets the proxy settings of the environment.
    auto url = Url::parse(api_base);
    auto proxy = url && llm::is_local_host(*url) ? http::ProxyMode::none : http::ProxyMode::environment;
    return http::HttpClient::create(http::http_client_settings(std::move(user_agent), timing, proxy));
}

// A channel of capacity one holds the single permit: a send into a full channel is dropped.
// Each wait gets a channel of its own, owned by the waiting coroutine: Asio's channel keeps a
// receive that was cancelled (the poller's wait loses to its timer every idle period) in a state
// that swallows the next value sent, so a channel is never reused after a cancelled receive.
struct WakeSignal::Waiter {
    explicit Waiter(asio::any_io_executor executor) : wake(std::move(executor), 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
    bool chosen = false;  // under the signal's mutex: a notify() gave this waiter the permit
};

WakeSignal::WakeSignal(asio::any_io_executor executor) : executor_(std::move(executor)) {}

WakeSignal::~WakeSignal() = default;

// Wakes the waiter that has waited longest, or stores the permit when there is none. Several calls
// without a waiter leave a single permit, so they end one wait, not several.
void WakeSignal::notify()
{
    std::shared_ptr<Waiter> woken;
    {
        std::lock_guard held(mutex_);
        // The list holds weak pointers: entries whose coroutine is gone are dropped until a live
        // one is found.
        while (!waiters_.empty() && !woken) {
            woken = waiters_.front().lock();
            waiters_.pop_front();
        }
        if (!woken) {
            permit_ = true;
            return;
        }
        woken->chosen = true;
    }
    // The shared pointer keeps the channel alive here even if the wait ends meanwhile. A value
    // sent before the receive has started stays in the channel's buffer, so the wake-up is not
    // lost.
    woken->wake.try_send(boost::system::error_code());
}

bool WakeSignal::try_take()
{
    std::lock_guard held(mutex_);
    return std::exchange(permit_, false);
}

asio::awaitable<void> WakeSignal::wait()
{
    auto waiter = std::make_shared<Waiter>(executor_);
    {
        std::lock_guard held(mutex_);
        // The permit check and the queueing share one lock, so a notify() either leaves a permit
        // that is seen here or finds the waiter in the list.
        if (std::exchange(permit_, false))
            co_return;
        waiters_.push_back(waiter);
    }
    try {
        co_await waiter->wake.async_receive(asio::use_awaitable);
    } catch (...) {
        // Cancelled: a permit given to this wait meanwhile goes to the next one.
        std::lock_guard held(mutex_);
        // notify() has already removed a chosen waiter from the list; one that was not chosen
        // still has to remove itself.
        if (waiter->chosen)
            permit_ = true;
        else
            std::erase_if(waiters_, [&](const std::weak_ptr<Waiter>& w) { return w.lock() == waiter; });
        throw;
    }
}

// The remainder keeps the number within 0 to 999999 and the format pads it with zeros: 1000042
// gives "000042".
std::string link_code_from_bytes(const unsigned char (&bytes)[4])
{
    std::uint32_t number = 0;
    std::memcpy(&number, bytes, sizeof number);
    char digits[8];
    std::snprintf(digits, sizeof digits, "%06u", static_cast<unsigned>(number % 1000000u));
    return digits;
}

// Time comes from the steady clock, so setting the system time does not change the age of a link
// code.
Telegram::Telegram(Setup setup, asio::any_io_executor executor)
    : path_(std::move(setup.path))
    , api_base_(std::move(setup.api_base))
    , link_base_(std::move(setup.link_base))
    , client_(std::move(setup.client))
    , request_limit_(setup.request_limit)
    , retry_after_cap_(setup.retry_after_cap)
    , clock_([] { return std::chrono::steady_clock::now(); })
    , random_([](unsigned char* buffer, std::size_t size) { return fill_random(buffer, size); })
    , config_(std::move(setup.config))
    , wake_(std::move(executor))
{
}

BotConfig Telegram::config() const
{
    std::lock_guard lock(config_mutex_);
    return config_;
}

Result<BotConfig> Telegram::change_config(const std::function<void(BotConfig&)>& change)
{
    // The save runs under the lock so that two changes reach the file in the order they were
    // made in memory.
    std::lock_guard lock(config_mutex_);
    // The change is made in memory before the save; when the save fails the caller gets the error,
    // but the memory keeps the change. The callback runs with the lock held and must not call back
    // into the configuration methods.
    change(config_);
    auto saved = config_.save(path_);
    if (!saved)
        return std::move(saved).error();
    return config_;
}

// The owner's fields and the enabled flag change under one lock, so no reader sees an owner
// without the chat.
Result<BotConfig> Telegram::bind_owner(std::int64_t owner_id, std::int64_t owner_chat,
                                       std::optional<std::string> owner_name)
{
    return change_config([&](BotConfig& config) {
        config.owner_id = owner_id;
        config.owner_chat = owner_chat;
        config.owner_name = std::move(owner_name);
        config.enabled = true;
    });
}

Result<void> Telegram::forget_chat()
{
    auto changed = change_config([](BotConfig& config) { config.chat.reset(); });
    if (!changed)
        return std::move(changed).error();
    return {};
}

// A new code replaces the earlier one, which stops matching at once. If no random bytes are
// available, the earlier code stays.
Result<std::string> Telegram::new_link_code()
{
    unsigned char bytes[4] = {};
    if (!random_(bytes, sizeof bytes))
        return Error(ErrorCode::failed, "системный генератор случайных чисел недоступен");
    std::string code = link_code_from_bytes(bytes);
    auto now = clock_();
    std::lock_guard lock(code_mutex_);
    code_ = LinkCode{.code = code, .made = now};
    return code;
}

// The caller holds the code mutex. The cast drops fractions of a second, so a code that is half a
// second past the limit still counts as valid.
bool Telegram::is_valid(const LinkCode& code) const
{
    auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_() - code.made);
    return age <= link_code_max_age;
}

std::optional<std::string> Telegram::valid_link_code() const
{
    std::lock_guard lock(code_mutex_);
    if (code_ && is_valid(*code_))
        return code_->code;
    return std::nullopt;
}

// Looks only at whether a code is stored, without its age; valid_link_code also checks that.
bool Telegram::has_link_code() const
{
    std::lock_guard lock(code_mutex_);
    return code_.has_value();
}

// A code works once: a match clears it. An expired code answers no_code and is not compared, so it
// gathers no wrong attempts.
LinkAttempt Telegram::try_link_code(std::string_view code)
{
    std::lock_guard lock(code_mutex_);
    if (!code_ || !is_valid(*code_))
        return LinkAttempt::no_code;
    if (code_->code == code) {
        code_.reset();
        return LinkAttempt::matched;
    }
    // The attempt that reaches the limit still answers wrong; the ones after it find no code.
    if (++code_->wrong_attempts >= link_code_max_wrong)
        code_.reset();
    return LinkAttempt::wrong;
}

std::optional<std::string> Telegram::last_error() const
{
    std::lock_guard lock(error_mutex_);
    return last_error_;
}

void Telegram::set_last_error(std::optional<std::string> error)
{
    std::lock_guard lock(error_mutex_);
    last_error_ = std::move(error);
}

std::optional<std::string> Telegram::current_chat() const
{
    std::lock_guard lock(chat_mutex_);
    return current_chat_;
}

void Telegram::set_current_chat(std::optional<std::string> chat)
{
    std::lock_guard lock(chat_mutex_);
    current_chat_ = std::move(chat);
}

void Telegram::queue_step_line(std::string line)
{
    std::lock_guard lock(steps_mutex_);
    step_lines_.push_back(std::move(line));
}

std::vector<std::string> Telegram::take_step_lines()
{
    std::lock_guard lock(steps_mutex_);
    // Leaves an empty list behind, so lines queued from now on belong to the next message.
    return std::exchange(step_lines_, {});
}

std::uint32_t Telegram::register_question(PendingQuestion question)
{
    std::lock_guard lock(questions_mutex_);
    std::uint32_t number = question_counter_;
    // After the largest number the count goes on at 1, skipping 0 as set_question_counter does.
    question_counter_ = number == std::numeric_limits<std::uint32_t>::max() ? 1 : number + 1;
    // Once the numbers have wrapped, a record still waiting under the same number is replaced.
    questions_.insert_or_assign(number, std::move(question));
    return number;
}

void Telegram::set_question_counter(std::uint32_t next)
{
    std::lock_guard lock(questions_mutex_);
    question_counter_ = next == 0 ? 1 : next;
}

std::optional<PendingQuestion> Telegram::take_question(std::uint32_t number)
{
    std::lock_guard lock(questions_mutex_);
    auto found = questions_.find(number);
    if (found == questions_.end())
        return std::nullopt;
    PendingQuestion question = std::move(found->second);
    questions_.erase(found);
    return question;
}

// The message id is known only after sending, when the record may already have been taken; then it
// is ignored.
void Telegram::note_question_message(std::uint32_t number, std::int64_t message)
{
    std::lock_guard lock(questions_mutex_);
    if (auto found = questions_.find(number); found != questions_.end())
        found->second.message = message;
}

std::optional<PendingQuestion> Telegram::take_first_question()
{
    std::lock_guard lock(questions_mutex_);
    for (auto at = questions_.begin(); at != questions_.end(); ++at) {
        // Permissions and plans are passed over and stay waiting for their buttons.
        if (at->second.kind != QuestionKind::question)
            continue;
        PendingQuestion question = std::move(at->second);
        questions_.erase(at);
        return question;
    }
    return std::nullopt;
}

// Without an ask id, takes every waiting record of the chat, whatever its kind.
std::vector<PendingQuestion> Telegram::take_questions_of(std::string_view chat_id,
                                                         std::optional<std::string_view> ask_id)
{
    std::vector<PendingQuestion> taken;
    std::lock_guard lock(questions_mutex_);
    for (auto at = questions_.begin(); at != questions_.end();) {
        if (at->second.chat_id == chat_id && (!ask_id || at->second.ask_id == *ask_id)) {
            taken.push_back(std::move(at->second));
            // erase() gives the next position, so the iterator is advanced only in the other
            // branch.
            at = questions_.erase(at);
        } else {
            ++at;
        }
    }
    return taken;
}

bool Telegram::queue_event(Json event)
{
    std::lock_guard lock(events_mutex_);
    events_.push_back(std::move(event));
    // True tells the caller to start draining, since nobody was doing it. False means that a
    // running drain will reach this event.
    return !std::exchange(draining_, true);
}

std::optional<Json> Telegram::next_event()
{
    std::lock_guard lock(events_mutex_);
    if (events_.empty()) {
        // Cleared under the same lock that saw the queue empty. Otherwise an event queued in
        // between would be left to a drain that has already stopped. Whoever drains must therefore
        // go on until it gets nothing.
        draining_ = false;
        return std::nullopt;
    }
    Json event = std::move(events_.front());
    events_.pop_front();
    return event;
}

// Must be paired with one task_ended(), or wait_tasks_done() runs to its deadline.
void Telegram::task_started()
{
    std::lock_guard lock(busy_mutex_);
    ++busy_tasks_;
}

void Telegram::task_ended()
{
    {
        std::lock_guard lock(busy_mutex_);
        --busy_tasks_;
    }
    busy_changed_.notify_all();
}

// False when tasks are still running at the deadline. With no task running it returns true at
// once, even if the deadline has passed.
bool Telegram::wait_tasks_done(std::chrono::steady_clock::time_point until)
{
    std::unique_lock lock(busy_mutex_);
    return busy_changed_.wait_until(lock, until, [this] { return busy_tasks_ <= 0; });
}

std::size_t Telegram::pending_questions() const
{
    std::lock_guard lock(questions_mutex_);
    return questions_.size();
}

// Each part is read under its own lock, one after another, so the result is not a snapshot of a
// single moment.
OrderedJson Telegram::status(Credentials& credentials) const
{
    BotConfig config = this->config();
    std::optional<std::string> code = valid_link_code();
    OrderedJson link = nullptr;
    // Needs both a valid code and the bot's name: for "my_bot" and "000042" the link ends in
    // "/my_bot?start=000042".
    if (code && config.bot)
        link = link_base_ + "/" + *config.bot + "?start=" + *code;
    bool has_token = bot_token(credentials).has_value();
    std::optional<std::string> error = last_error();

    OrderedJson status = OrderedJson::object();
    status["hasToken"] = has_token;
    OrderedJson fields = config.to_json();
    // The settings are copied before the fields below, so on an equal key the later assignment
    // wins.
    for (auto& [key, value] : fields.items())
        status[key] = value;
    status["linked"] = config.owner_id.has_value();
    status["error"] = error ? OrderedJson(*error) : OrderedJson(nullptr);
    status["code"] = code ? OrderedJson(*code) : OrderedJson(nullptr);
    status["link"] = link;
    return status;
}

// Credentials that cannot be loaded look the same to the caller as a missing token.
std::optional<std::string> bot_token(Credentials& credentials)
{
    auto held = credentials.lock();
    auto secrets = credentials.load(held);
    if (!secrets)
        return std::nullopt;
    return secrets->telegram;
}

std::string hide_token(std::string text, std::string_view token)
{
    // An empty token would be found at every position, and the loop below would keep inserting
    // stars without end.
    if (token.empty())
        return text;
    // The search goes on after the three stars just written: hiding "abc" in "abcabc" hits at 0
    // and then at 3.
    for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 3))
        text.replace(at, token.size(), "***");
    return text;
}

}  // namespace kavra::background
