// A misbehaving stdio MCP server for the client's tests. It appends every line it receives to
// the file named by its second argument and plays the fault its first argument names:
//   plain        answers initialize, tools/list (one tool "t") and tools/call (echoes "ok")
//   pages        tools/list in three pages (cursors "a" and "b"), with odd tool elements
//   forever      every tools/list page names a next cursor
//   no-array     tools/list answers {"tools": {}}
//   slow         waits the third argument's milliseconds before it reads anything
//   banner       writes a line of text to stdout before anything else
//   bad-utf8     answers tools/call with a line that is not UTF-8
//   exit         exits on tools/call without answering
//   deaf         never reads its input
//   reverse      holds the first tools/call and answers it after the second one
//   odd-ids      answers tools/call with the ids "1", 1.0 and -1, then nothing
//   big          answers tools/call with a text of the third argument's bytes
//   grandchild   starts a child that keeps the pipes open, then behaves as plain
//   asks         on tools/call first sends a notification, the request "elicitation/create"
//                with the call's own id and the request "ping" with the id "p1", and answers
//                the call only once both requests are answered
//   noisy        writes to stderr a line with a byte that is not UTF-8, a line of the third
//                argument's bytes and the line "end", then behaves as plain
//   chatty       behaves as plain, writing before each answer the third argument's number of
//                1000-byte lines to stderr
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <unistd.h>

using Json = nlohmann::json;

namespace {

void send(const Json& message)
{
    const std::string line = message.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

Json reply(const Json& id, Json result)
{
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json tool(const std::string& name)
{
    return Json{{"name", name}, {"description", "tool " + name}, {"inputSchema", {{"type", "object"}}}};
}

Json tools_page(const std::string& mode, const Json& params)
{
    const std::string cursor = params.is_object() ? params.value("cursor", "") : "";
    if (mode == "no-array")
        return Json{{"tools", Json::object()}};
    if (mode == "forever")
        return Json{{"tools", Json::array({tool("t" + cursor)})}, {"nextCursor", cursor + "x"}};
    if (mode != "pages")
        return Json{{"tools", Json::array({tool("t")})}};
    if (cursor.empty())
        return Json{{"tools", Json::array({tool("a1"), tool("a2")})}, {"nextCursor", "a"}};
    if (cursor == "a")
        return Json{{"tools", Json::array({tool("b1"), Json{{"description", "unnamed"}}, 5})}, {"nextCursor", "b"}};
    return Json{{"tools", Json::array({Json{{"name", "c1"}, {"description", 5}},
                                       Json{{"name", "c2"}, {"annotations", {{"readOnlyHint", "yes"}}}},
                                       Json{{"name", "c3"}, {"inputSchema", nullptr},
                                            {"annotations", {{"readOnlyHint", true}}}}})},
                {"nextCursor", ""}};
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "plain";
    std::ofstream record(argc > 2 ? argv[2] : "/dev/null", std::ios::app);
    const long number = argc > 3 ? std::atol(argv[3]) : 0;

    if (mode == "slow")
        std::this_thread::sleep_for(std::chrono::milliseconds(number));
    if (mode == "deaf")
        for (;;)
            pause();
    if (mode == "banner") {
        std::fputs("Server ready (not JSON)\n", stdout);
        std::fflush(stdout);
    }
    if (mode == "noisy") {
        std::fputs("bad \xff byte\n", stderr);
        std::fputs((std::string(static_cast<std::size_t>(number), 'y') + "\n").c_str(), stderr);
        std::fputs("end\n", stderr);
        std::fflush(stderr);
    }
    if (mode == "grandchild" && fork() == 0) {
        execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
        _exit(1);
    }

    Json held;
    Json asking;
    int answers = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        record << line << "\n";
        record.flush();
        Json message = Json::parse(line, nullptr, false);
        if (!message.is_object() || !message.contains("id"))
            continue;
        const Json id = message["id"];
        const std::string method = message.value("method", "");
        if (!message.contains("method")) {
            if (!asking.is_null() && ++answers == 2) {
                send(reply(asking, Json{{"text", "answered"}}));
                asking = Json();
            }
            continue;
        }
        if (mode == "chatty") {
            const std::string chatter = std::string(999, 'c') + "\n";
            for (long i = 0; i < number; ++i)
                std::fputs(chatter.c_str(), stderr);
            std::fflush(stderr);
        }
        if (method == "initialize") {
            send(reply(id, Json::object()));
        } else if (method == "tools/list") {
            send(reply(id, tools_page(mode, message.value("params", Json()))));
        } else if (method == "tools/call") {
            if (mode == "bad-utf8") {
                std::fputs("{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":\"\xff\"}\n", stdout);
                std::fflush(stdout);
            } else if (mode == "exit") {
                return 0;
            } else if (mode == "asks") {
                send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", {{"level", "info"}}}});
                send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "elicitation/create"}, {"params", {{"message", "?"}}}});
                send(Json{{"jsonrpc", "2.0"}, {"id", "p1"}, {"method", "ping"}});
                asking = id;
                answers = 0;
            } else if (mode == "reverse" && held.is_null()) {
                held = id;
            } else if (mode == "odd-ids") {
                for (const char* odd : {R"({"jsonrpc":"2.0","id":"1","result":1})", R"({"jsonrpc":"2.0","id":1.0,"result":1})",
                                        R"({"jsonrpc":"2.0","id":-1,"result":1})"})
                    std::fputs((std::string(odd) + "\n").c_str(), stdout);
                std::fflush(stdout);
            } else if (mode == "big") {
                send(reply(id, Json{{"text", std::string(static_cast<std::size_t>(number), 'x')}}));
            } else {
                send(reply(id, Json{{"text", "ok " + message["params"].value("name", "")}}));
                if (!held.is_null()) {
                    send(reply(held, Json{{"text", "held"}}));
                    held = Json();
                }
            }
        }
    }
    return 0;
}
