#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "support/scripted_http_server.hpp"

namespace kavra::test {

// A fake Telegram Bot API on the scripted server: it serves "/bot<token>/<method>" for getMe,
// sendMessage, answerCallbackQuery, editMessageReplyMarkup and sendChatAction, and records every
// request. sendMessage refuses a text longer than Telegram's 4,096 UTF-16 code units, counted
// as sent (markup included, which is stricter than Telegram). getUpdates long-polls as Telegram does: it answers the queued updates from the
// asked offset on at once, or holds the request until an update is queued or `poll_hold`
// passes (the held reply does not stall the server's other connections).
class FakeBotApi {
public:
    struct Behaviour {
        std::map<std::string, std::string> usernames;  // token -> the bot's user name for getMe
        std::map<std::string, std::string> refused;    // token -> getMe's description
        bool refuse_html = false;                      // sendMessage with parse_mode fails
        bool refuse_all = false;                       // every sendMessage fails
        bool html_page = false;                        // answer an HTML page (status 502)
        bool silent = false;                           // read the request and never answer
        std::optional<std::string> raw_answer;         // this JSON body for every call, status 500
        std::optional<ScriptedReply> reply;            // this reply for every call
        long next_message_id = 100;
        // The next this many sendMessage calls are answered 429 Too Many Requests, asking for a
        // wait of `retry_after` seconds.
        int too_many_requests = 0;
        std::int64_t retry_after = 1;
        std::optional<std::string> refuse_text;        // sendMessage whose text holds this fails
        std::optional<std::string> refuse_updates;     // getUpdates' description, `ok` false
    };

    // How long an empty long poll is held.
    static constexpr std::chrono::milliseconds poll_hold{150};

    FakeBotApi()
        : behaviour_(std::make_shared<Guarded>())
        , server_([behaviour = behaviour_](const RecordedRequest& request, std::size_t) {
            return answer(*behaviour, request);
        })
        , releaser_([behaviour = behaviour_] { release_expired(*behaviour); })
    {
    }

    ~FakeBotApi()
    {
        {
            std::lock_guard lock(behaviour_->mutex);
            behaviour_->stopping = true;
        }
        behaviour_->changed.notify_all();
        releaser_.join();
    }

    // Queues one update (its `update_id` as given, else the next one); a held poll answers it
    // at once.
    void queue_update(Json update)
    {
        std::lock_guard lock(behaviour_->mutex);
        Guarded& guarded = *behaviour_;
        if (!update.is_object() || !update.contains("update_id"))
            update = Json{{"update_id", guarded.next_update_id}, {"message", update}};
        if (update["update_id"].is_number_integer())
            guarded.next_update_id = std::max(guarded.next_update_id, update["update_id"].get<std::int64_t>() + 1);
        guarded.updates.push_back(std::move(update));
        answer_waiting(guarded);
    }
    // Queues a raw element as Telegram would never send it (no object, no id).
    void queue_raw(Json element)
    {
        std::lock_guard lock(behaviour_->mutex);
        behaviour_->raw.push_back(std::move(element));
        answer_waiting(*behaviour_);
    }

    // The bodies of the calls of one method, in order.
    std::vector<Json> calls(const std::string& method)
    {
        std::vector<Json> bodies;
        for (const auto& request : server_.requests()) {
            if (request.target.ends_with("/" + method))
                bodies.push_back(Json::parse(request.body, nullptr, false));
        }
        return bodies;
    }
    // The `text` of every sendMessage call, in order.
    std::vector<std::string> sent_texts()
    {
        std::vector<std::string> texts;
        for (const auto& body : calls("sendMessage"))
            texts.push_back(body.value("text", ""));
        return texts;
    }

    std::string base() const { return server_.base(); }
    ScriptedHttpServer& server() { return server_; }
    std::vector<RecordedRequest> requests() { return server_.requests(); }

    template<typename Change>
    void change(Change&& change)
    {
        std::lock_guard lock(behaviour_->mutex);
        change(behaviour_->value);
    }

    // The bodies of the sendMessage calls that were accepted, in order.
    std::vector<Json> delivered_messages()
    {
        std::lock_guard lock(behaviour_->mutex);
        return behaviour_->delivered;
    }

    // UTF-16 code units of UTF-8 text: one per character, two beyond U+FFFF.
    static std::size_t utf16_units(const std::string& text)
    {
        std::size_t units = 0;
        for (unsigned char c : text) {
            if ((c & 0xC0) != 0x80)
                ++units;
            if (c >= 0xF0)
                ++units;
        }
        return units;
    }

    // The bodies of the sendMessage calls, in order.
    std::vector<Json> sent_messages()
    {
        std::vector<Json> bodies;
        for (const auto& request : server_.requests()) {
            if (request.target.ends_with("/sendMessage"))
                bodies.push_back(Json::parse(request.body));
        }
        return bodies;
    }

    // A Bot API address that refuses every connection while `port` lives.
    static std::string closed_base(const RefusingPort& port) { return "http://127.0.0.1:" + std::to_string(port.port()); }

private:
    struct HeldPoll {
        HeldBody body;
        std::int64_t offset = 0;
        std::chrono::steady_clock::time_point until;
    };
    struct Guarded {
        std::mutex mutex;
        std::condition_variable changed;
        Behaviour value;
        std::vector<Json> updates;  // kept until a poll's offset confirms them
        std::vector<Json> raw;      // answered once, as they are
        std::int64_t next_update_id = 1;
        std::vector<HeldPoll> waiting;
        std::vector<Json> delivered;  // accepted sendMessage bodies
        bool stopping = false;
    };

    // The answer of a poll at `offset`, dropping what the offset confirms; empty when nothing
    // is new.
    static Json pending_updates(Guarded& guarded, std::int64_t offset)
    {
        std::erase_if(guarded.updates, [offset](const Json& update) {
            return update["update_id"].is_number_integer() && update["update_id"].get<std::int64_t>() < offset;
        });
        Json result = Json::array();
        for (auto& element : guarded.raw)
            result.push_back(element);
        guarded.raw.clear();
        for (const auto& update : guarded.updates)
            result.push_back(update);
        return result;
    }

    static std::string updates_body(const Json& result)
    {
        return Json{{"ok", true}, {"result", result}}.dump();
    }

    static void answer_waiting(Guarded& guarded)
    {
        if (guarded.waiting.empty())
            return;
        HeldPoll poll = std::move(guarded.waiting.front());
        guarded.waiting.erase(guarded.waiting.begin());
        poll.body.write(updates_body(pending_updates(guarded, poll.offset)));
        poll.body.release();
    }

    static void release_expired(Guarded& guarded)
    {
        std::unique_lock lock(guarded.mutex);
        while (!guarded.stopping) {
            guarded.changed.wait_for(lock, std::chrono::milliseconds(20));
            auto now = std::chrono::steady_clock::now();
            std::erase_if(guarded.waiting, [now](HeldPoll& poll) {
                if (poll.until > now)
                    return false;
                poll.body.write(updates_body(Json::array()));
                poll.body.release();
                return true;
            });
        }
    }

    static ScriptedReply refusal(std::string description)
    {
        return ScriptedReply::json(400, Json{{"ok", false}, {"description", description}}.dump());
    }

    static ScriptedReply answer(Guarded& guarded, const RecordedRequest& request)
    {
        std::lock_guard lock(guarded.mutex);
        Behaviour& behaviour = guarded.value;
        if (behaviour.silent) {
            ScriptedReply reply;
            reply.silent = true;
            return reply;
        }
        if (behaviour.html_page)
            return ScriptedReply::text(502, "<html><body>Bad Gateway</body></html>", "text/html");
        if (behaviour.raw_answer)
            return ScriptedReply::json(500, *behaviour.raw_answer);
        if (behaviour.reply)
            return *behaviour.reply;
        // "/bot<token>/<method>"
        std::string target = request.target;
        if (!target.starts_with("/bot"))
            return ScriptedReply::json(404, R"({"ok":false,"error_code":404,"description":"Not Found"})");
        auto slash = target.rfind('/');
        std::string token = target.substr(4, slash - 4);
        std::string method = target.substr(slash + 1);
        Json body = Json::parse(request.body, nullptr, false);
        auto ok = [](Json result) { return ScriptedReply::json(200, Json{{"ok", true}, {"result", result}}.dump()); };

        if (method == "getMe") {
            if (auto found = behaviour.refused.find(token); found != behaviour.refused.end())
                return refusal(found->second);
            auto found = behaviour.usernames.find(token);
            if (found == behaviour.usernames.end())
                return refusal("Unauthorized");
            return ok(Json{{"id", 42}, {"is_bot", true}, {"username", found->second}});
        }
        if (method == "sendMessage") {
            if (behaviour.refuse_all)
                return refusal("Forbidden: bot was blocked by the user");
            if (!body.is_object() || !body.contains("text") || body["text"] == "")
                return refusal("Bad Request: message text is empty");
            if (behaviour.too_many_requests > 0) {
                --behaviour.too_many_requests;
                std::string wait = std::to_string(behaviour.retry_after);
                return ScriptedReply::json(
                    429, Json{{"ok", false},
                              {"error_code", 429},
                              {"description", "Too Many Requests: retry after " + wait},
                              {"parameters", {{"retry_after", behaviour.retry_after}}}}
                             .dump());
            }
            if (behaviour.refuse_html && body.contains("parse_mode"))
                return refusal("Bad Request: can't parse entities");
            if (behaviour.refuse_text && body["text"].get<std::string>().find(*behaviour.refuse_text) != std::string::npos)
                return refusal("Bad Request: refused by the test");
            if (utf16_units(body["text"].get<std::string>()) > 4096)
                return refusal("Bad Request: message is too long");
            guarded.delivered.push_back(body);
            return ok(Json{{"message_id", behaviour.next_message_id++}});
        }
        if (method == "getUpdates") {
            if (behaviour.refuse_updates)
                return refusal(*behaviour.refuse_updates);
            std::int64_t offset = body.is_object() ? body.value("offset", std::int64_t(0)) : 0;
            Json result = pending_updates(guarded, offset);
            if (!result.empty())
                return ok(result);
            ScriptedReply held{.status = 200, .framing = ScriptedReply::Framing::chunked};
            held.headers.emplace_back("Content-Type", "application/json");
            held.held = HeldBody();
            guarded.waiting.push_back({*held.held, offset, std::chrono::steady_clock::now() + poll_hold});
            return held;
        }
        if (method == "answerCallbackQuery" || method == "editMessageReplyMarkup" || method == "sendChatAction")
            return ok(true);
        return refusal("Not Found: method not found");
    }

    std::shared_ptr<Guarded> behaviour_;
    ScriptedHttpServer server_;
    std::thread releaser_;
};

}  // namespace kavra::test
