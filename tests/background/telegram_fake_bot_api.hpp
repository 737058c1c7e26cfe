#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/scripted_http_server.hpp"

namespace kavra::test {

// A fake Telegram Bot API on the scripted server: it serves "/bot<token>/<method>" for getMe,
// sendMessage, answerCallbackQuery, editMessageReplyMarkup and sendChatAction, and records every
// request.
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
        long next_message_id = 100;
    };

    FakeBotApi()
        : behaviour_(std::make_shared<Guarded>())
        , server_([behaviour = behaviour_](const RecordedRequest& request, std::size_t) {
            return answer(*behaviour, request);
        })
    {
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

    // A Bot API address where nothing listens.
    static std::string closed_base() { return "http://127.0.0.1:" + std::to_string(closed_port()); }

private:
    struct Guarded {
        std::mutex mutex;
        Behaviour value;
    };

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
            if (behaviour.refuse_html && body.contains("parse_mode"))
                return refusal("Bad Request: can't parse entities");
            return ok(Json{{"message_id", behaviour.next_message_id++}});
        }
        if (method == "answerCallbackQuery" || method == "editMessageReplyMarkup" || method == "sendChatAction")
            return ok(true);
        return refusal("Not Found: method not found");
    }

    std::shared_ptr<Guarded> behaviour_;
    ScriptedHttpServer server_;
};

}  // namespace kavra::test
