#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/url.hpp"
#include "core/url_encoding.hpp"
#include "site/callback_listener.hpp"
#include "site/sign_in.hpp"
#include "support/scripted_http_server.hpp"

namespace kavra::test {

// One raw HTTP exchange over a blocking socket (bounded by a receive time-out), the way a
// browser would send it: the answer as received, up to the peer's close or `max_bytes`.
inline std::string raw_http(std::uint16_t port, const std::string& request, std::size_t max_bytes = 1 << 20)
{
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({asio::ip::address_v4::loopback(), port}, error);
    if (error)
        return {};
    timeval limit{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    asio::write(socket, asio::buffer(request), error);
    std::string answer;
    char buffer[4096];
    while (answer.size() < max_bytes) {
        std::size_t count = socket.read_some(asio::buffer(buffer), error);
        if (error || count == 0)
            break;
        answer.append(buffer, count);
        // The site keeps connections alive: a head without a body is a whole answer here.
        if (answer.find("\r\n\r\n") != std::string::npos && answer.find("Content-Length: 0") != std::string::npos)
            break;
    }
    return answer;
}

// A test browser: GETs the address and follows one redirect to the loopback listener.
inline void follow_like_a_browser(const std::string& address)
{
    auto url = Url::parse(address);
    if (!url || !url->port())
        return;
    std::string target = url->pathname() + url->search();
    std::string answer = raw_http(*url->port(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    auto at = answer.find("\r\nLocation: ");
    if (at == std::string::npos)
        return;
    auto end = answer.find("\r\n", at + 2);
    std::string location = answer.substr(at + 12, end - at - 12);
    auto next = Url::parse(location);
    if (!next || !next->port())
        return;
    (void)raw_http(*next->port(), "GET " + next->pathname() + next->search() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// The one part of a multipart upload as the site reads it.
struct UploadedPart {
    std::string field;
    std::string file_name;  // as written in the part's header, escapes kept
    std::string type;
    std::size_t length = 0;
    std::string content_length;  // the request's Content-Length header
};

// Reads a multipart/form-data request with one part; none when it is not one.
inline std::optional<UploadedPart> parse_upload(const RecordedRequest& request)
{
    const std::string content_type = request.header("content-type");
    const std::string marker = "boundary=";
    auto at = content_type.find(marker);
    if (content_type.rfind("multipart/form-data", 0) != 0 || at == std::string::npos)
        return std::nullopt;
    const std::string boundary = "--" + content_type.substr(at + marker.size());
    const std::string& body = request.body;
    if (body.rfind(boundary + "\r\n", 0) != 0)
        return std::nullopt;
    auto head_end = body.find("\r\n\r\n");
    // A counted body keeps only its start and its end: the part's length comes from the
    // body's length and the closing boundary's place in its end.
    const std::string& end = request.body_counted ? request.body_tail : body;
    auto tail = end.rfind("\r\n" + boundary + "--");
    if (head_end == std::string::npos || tail == std::string::npos)
        return std::nullopt;
    const std::uint64_t tail_at = request.body_counted ? request.body_length - (end.size() - tail) : tail;
    if (tail_at < head_end + 4)
        return std::nullopt;
    const std::string head = body.substr(0, head_end);
    UploadedPart part;
    auto quoted = [&](const std::string& key) {
        auto from = head.find(key + "=\"");
        if (from == std::string::npos)
            return std::string();
        from += key.size() + 2;
        return head.substr(from, head.find('"', from) - from);
    };
    part.field = quoted("name");
    part.file_name = quoted("filename");
    auto type_at = head.find("Content-Type: ");
    if (type_at != std::string::npos)
        part.type = head.substr(type_at + 14, head.find("\r\n", type_at) - type_at - 14);
    part.length = static_cast<std::size_t>(tail_at - head_end - 4);
    part.content_length = request.header("content-length");
    return part;
}

// The service's site on a scripted server: the four sign-in and session paths, a sign-in page
// that sends the browser back with the attempt's state and a code, an echo of the request
// headers, and redirects within the site or to a second server. A path's answer can be
// replaced with `answer`.
class FakeSite {
public:
    FakeSite()
        : other([](const RecordedRequest&, std::size_t) { return ScriptedReply::json(200, "{}"); })
        , server([this](const RecordedRequest& request, std::size_t) { return reply(request); })
    {
    }

    std::string address() const { return server.base() + "/"; }

    void answer(const std::string& path, ScriptedReply reply)
    {
        std::lock_guard held(mutex_);
        replies_[path] = std::move(reply);
    }
    // Answers the requests for `path` with `replies` in turn; the last one repeats.
    void answer_each(const std::string& path, std::vector<ScriptedReply> replies)
    {
        std::lock_guard held(mutex_);
        queues_[path] = {std::move(replies), 0};
    }
    // Answers every request whose path starts with `prefix` through `route`.
    using Route = std::function<ScriptedReply(const RecordedRequest&)>;
    void route(const std::string& prefix, Route route)
    {
        std::lock_guard held(mutex_);
        routes_.emplace_back(prefix, std::move(route));
    }
    void forget(const std::string& path)
    {
        std::lock_guard held(mutex_);
        replies_.erase(path);
    }

    // The requests for one path, in order.
    std::vector<RecordedRequest> requests_for(const std::string& path)
    {
        std::vector<RecordedRequest> found;
        for (auto& request : server.requests()) {
            if (path_of(request.target) == path)
                found.push_back(request);
        }
        return found;
    }

    std::string token = std::string(24, 'k');
    std::string code = "one-time-code";

private:
    // What the server's thread reads: declared before the servers, so it is made before their
    // threads start and destroyed only after they have stopped.
    std::mutex mutex_;
    std::map<std::string, ScriptedReply> replies_;
    std::map<std::string, std::pair<std::vector<ScriptedReply>, std::size_t>> queues_;
    std::vector<std::pair<std::string, Route>> routes_;
    std::string challenge_;

public:
    ScriptedHttpServer other;
    ScriptedHttpServer server;

private:
    static std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

    ScriptedReply reply(const RecordedRequest& request)
    {
        const std::string path = path_of(request.target);
        {
            std::lock_guard held(mutex_);
            if (auto found = replies_.find(path); found != replies_.end())
                return found->second;
            if (auto found = queues_.find(path); found != queues_.end() && !found->second.first.empty()) {
                auto& [replies, next] = found->second;
                const std::size_t at = std::min(next, replies.size() - 1);
                ++next;
                return replies[at];
            }
        }
        Route matched;
        {
            std::lock_guard held(mutex_);
            for (const auto& [prefix, route] : routes_) {
                if (path.starts_with(prefix))
                    matched = route;
            }
        }
        if (matched)
            return matched(request);
        if (path == "/api/echo") {
            Json headers = Json::object();
            for (const auto& [name, value] : request.headers)
                headers[name] = value;
            return ScriptedReply::json(200, headers.dump());
        }
        if (path == "/api/a")
            return redirect("/api/b");
        if (path == "/api/b")
            return ScriptedReply::json(200, R"({"at":"b"})");
        if (path == "/api/away")
            return redirect(other.base() + "/api/x");
        if (path == "/api/auth/me")
            return ScriptedReply::json(200, R"({"user":{"name":"Аня"}})");
        if (path == "/api/auth/logout")
            return ScriptedReply::json(200, "{}");
        if (path == "/api/app/auth/start")
            return start(request);
        if (path == "/api/app/auth/token")
            return exchange(request);
        if (path == "/signin") {
            auto query = request.target.substr(request.target.find('?') + 1);
            auto pairs = site::parse_form_query(query);
            return redirect(pairs["to"]);
        }
        return ScriptedReply::json(404, R"({"error":"нет такого пути"})");
    }

    static ScriptedReply redirect(const std::string& location)
    {
        ScriptedReply reply = ScriptedReply::text(302, "");
        reply.headers.emplace_back("Location", location);
        return reply;
    }

    ScriptedReply start(const RecordedRequest& request)
    {
        Json body = Json::parse(request.body, nullptr, false);
        if (!body.is_object())
            return ScriptedReply::json(400, R"({"error":"тело"})");
        {
            std::lock_guard held(mutex_);
            challenge_ = body.value("challenge", "");
        }
        std::string back = body.value("redirect", "") + "?state=" + body.value("state", "") + "&code=" + code;
        Json answer = {{"url", server.base() + "/signin?to=" + form_urlencode(back)}};
        return ScriptedReply::json(200, answer.dump());
    }

    ScriptedReply exchange(const RecordedRequest& request)
    {
        Json body = Json::parse(request.body, nullptr, false);
        std::string expected;
        {
            std::lock_guard held(mutex_);
            expected = challenge_;
        }
        if (!body.is_object() || site::pkce_challenge(body.value("verifier", "")) != expected)
            return ScriptedReply::json(400, R"({"error":"неверный ключ"})");
        Json answer = {{"token", token}, {"user", {{"name", "Аня"}}}};
        return ScriptedReply::json(200, answer.dump());
    }

};

}  // namespace kavra::test
