// kavra-invoke: drives the real command dispatcher from the command line, with no display.
//
// Input, one JSON object a line:
//   {"id":1,"cmd":"settings_get","args":{}}          channels as {"channel":"c1"}
//   {"id":2,"cmd":"local_attachment_save","body_base64":"…","headers":{"x-name":"a.txt"}}
// Output, one JSON object a line, in the order things happen:
//   {"id":1,"result":…} or {"id":1,"error":"…"}; {"channel":"c1","message":…};
//   {"event":"agent","payload":…}
// After the input ends it waits for every pending call and open channel, at most --linger
// seconds (default 5), then exits 0.

#include <boost/beast/core/detail/base64.hpp>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "host/app.hpp"
#include "host/dispatcher.hpp"
#include "app/headless.hpp"
#include "host/main_queue.hpp"
#include "app/setup.hpp"
#include "app/startup.hpp"
#include "core/child_process_record.hpp"
#include "core/home.hpp"
#include "core/open_file_limit.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "docs/pdf_text.hpp"

namespace {

using namespace kavra;
using namespace kavra::app;
using namespace kavra::host;

// Lines may come from several threads. The text is built before the lock is taken, and the mutex
// covers the body, its newline and the flush together, so two lines never mix. Flushing after each
// line lets a program reading through a pipe see an answer at once.
class Output {
public:
    // The driver's own keys come first ("id", then "result"), whatever the value holds.
    void line(const OrderedJson& value)
    {
        std::string text = dump_compact(value);
        std::lock_guard lock(mutex_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    // Writes the head object with one more member, `key`, whose value is `json_text` as written.
    void raw_line(const std::string& head, std::string_view key, const std::string& json_text)
    {
        // Drops the closing brace of `head` and appends the new member: {"id":1} with key "result"
        // and text [2] becomes {"id":1,"result":[2]}. The head must be a compact object with at
        // least one member, since {} would give "{,". `json_text` is not parsed, so it has to be
        // valid JSON without raw line breaks to keep one object a line.
        std::string text = head.substr(0, head.size() - 1) + ",\"" + std::string(key) + "\":" + json_text + "}";
        std::lock_guard lock(mutex_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

private:
    std::mutex mutex_;
};

// What main's last loop waits on: it may leave once both counts are zero. `queue` is dereferenced
// without a test, so it must be set before a responder or a channel can call changed().
struct Counters {
    std::atomic<long> pending_calls{0};
    std::atomic<long> open_channels{0};
    MainQueue* queue = nullptr;

    void changed() { queue->notify(); }
};

// Constructing a responder counts its call as pending, and its first answer takes that count back,
// so one must be made only for a call that will be answered. It keeps references to the output and
// the counters, which have to outlive it.
class PrintingResponder final : public Responder {
public:
    PrintingResponder(Json id, Output& out, Counters& counters)
        : id_(std::move(id))
        , out_(out)
        , counters_(counters)
    {
        ++counters_.pending_calls;
    }
    void resolve(const Json& value) override { finish({{"id", OrderedJson(id_)}, {"result", OrderedJson(value)}}); }
    void resolve_text(std::string json_text) override
    {
        // The exchange lets one answer through, whether it comes from resolve, resolve_text or
        // reject. A second one would print another line for the same id and take pending_calls
        // down twice.
        if (done_.exchange(true))
            return;
        out_.raw_line(dump_compact(OrderedJson{{"id", OrderedJson(id_)}}), "result", json_text);
        --counters_.pending_calls;
        counters_.changed();
    }
    void reject(const std::string& message) override { finish({{"id", OrderedJson(id_)}, {"error", message}}); }

private:
    void finish(const OrderedJson& line)
    {
        if (done_.exchange(true))
            return;
        // The order matters: the line is written and flushed before the count falls, so main
        // cannot see zero and exit with the answer unprinted. The notification comes last, when
        // the new count can already be read.
        out_.line(line);
        --counters_.pending_calls;
        counters_.changed();
    }

    Json id_;
    Output& out_;
    Counters& counters_;
    std::atomic<bool> done_{false};
};

class PrintingChannels final : public ChannelTransport {
public:
    PrintingChannels(Output& out, Counters& counters)
        : out_(out)
        , counters_(counters)
    {
    }
    bool send(const std::string& id, const Json& message) override
    {
        out_.line({{"channel", id}, {"message", OrderedJson(message)}});
        return true;
    }
    bool send_text(const std::string& id, const std::string& json_text) override
    {
        // The message keeps its own member order: it is spliced in as written.
        out_.raw_line(dump_compact(OrderedJson{{"channel", id}}), "message", json_text);
        return true;
    }
    // Needs no notification, unlike closed(): a rising count can only prolong main's wait, never
    // end it.
    void opened(const std::string&) override { ++counters_.open_channels; }
    void closed(const std::string&) override
    {
        --counters_.open_channels;
        counters_.changed();
    }

private:
    Output& out_;
    Counters& counters_;
};

class PrintingEvents final : public EventSink {
public:
    explicit PrintingEvents(Output& out)
        : out_(out)
    {
    }
    void emit(std::string_view name, const Json& payload) override
    {
        out_.line({{"event", std::string(name)}, {"payload", OrderedJson(payload)}});
    }
    void emit_text(std::string_view name, const std::string& payload_text) override
    {
        out_.raw_line(dump_compact(OrderedJson{{"event", std::string(name)}}), "payload", payload_text);
    }

private:
    Output& out_;
};

// {"channel":"c1"} in the driver's input is the bridge's {"__channel":"c1"}.
Json translate_channels(Json args)
{
    if (!args.is_object())
        return args;
    // Only the direct members of `args` are looked at, so a channel nested deeper stays as it is.
    // The size test leaves ordinary objects alone: {"channel":"c1"} is rewritten,
    // {"channel":"c1","x":1} is not.
    for (auto& [key, value] : args.items()) {
        if (value.is_object() && value.size() == 1 && value.contains("channel") && value["channel"].is_string())
            value = Json{{channel_marker_key, value["channel"]}};
    }
    return args;
}

std::optional<std::string> decode_base64(const std::string& text)
{
    namespace b64 = boost::beast::detail::base64;
    std::string out(b64::decoded_size(text.size()), '\0');
    auto [written, read] = b64::decode(out.data(), text.data(), text.size());
    // The decoder stops at the padding, so padded text counts as read up to its "=" signs.
    std::size_t unpadded = text.size();
    // Steps back over at most two "=" signs. For "YQ==" the size is 4, `unpadded` ends at 2 and
    // the decoder also reports 2 characters read, so the text is accepted. A foreign character
    // stops the decoder earlier, the counts differ and the result is empty.
    while (unpadded > 0 && text.size() - unpadded < 2 && text[unpadded - 1] == '=')
        --unpadded;
    if (read != unpadded)
        return std::nullopt;
    // The buffer was sized from the text's length, padding included, so it is cut to the bytes
    // really written: "YQ==" reserves 3 and keeps 1.
    out.resize(written);
    return out;
}

// Turns one input line into one dispatcher call. A malformed request is answered here with an
// error line and never reaches the dispatcher; an exception thrown on the way is caught by the
// queued task that called this.
void handle_line(const std::string& text, Dispatcher& dispatcher, Output& out, Counters& counters,
                 const std::shared_ptr<PrintingChannels>& channels)
{
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
        // The id is echoed whatever its JSON type, so the sender can match the error to its
        // request. A line that is not an object has none to give and gets null.
        out.line({{"id", OrderedJson(parsed && parsed->is_object() ? parsed->value("id", Json()) : Json())},
                  {"error", "kavra-invoke: expected {\"id\":…,\"cmd\":\"…\",\"args\":{…}}"}});
        return;
    }
    Json& request = *parsed;
    if (auto window = request.find("window"); window != request.end() && !window->is_string()) {
        out.line({{"id", OrderedJson(request.value("id", Json()))}, {"error", "kavra-invoke: window is not a string"}});
        return;
    }
    Invocation call;
    call.command = request["cmd"].get<std::string>();
    call.args = translate_channels(request.value("args", Json::object()));
    call.window = request.value("window", std::string("main"));
    call.channels = channels;
    if (request.contains("body_base64")) {
        // A body_base64 that is not a string takes the same path as undecodable text: both leave
        // `bytes` empty and give the same error.
        auto bytes = request["body_base64"].is_string() ? decode_base64(request["body_base64"].get<std::string>()) : std::nullopt;
        if (!bytes) {
            out.line({{"id", OrderedJson(request.value("id", Json()))}, {"error", "kavra-invoke: body_base64 is not Base64"}});
            return;
        }
        RawBody body{std::move(*bytes), {}};
        if (auto headers = request.find("headers"); headers != request.end() && headers->is_object()) {
            for (auto& [name, value] : headers->items()) {
                if (value.is_string()) {
                    // Names are lowercased, so "X-Name" is stored as "x-name"; if two names differ
                    // only in case, the later one visited wins. Values that are not strings are
                    // skipped without an error.
                    body.headers[text::ascii_lower(name)] = value.get<std::string>();
                }
            }
        }
        call.body = std::move(body);
        // A call carries either a body or arguments: any "args" given beside body_base64 are
        // dropped.
        call.args = Json::object();
    }
    // Made only after the checks above, because a responder counts as pending from its
    // construction: an early return past this point would leave main waiting out the whole linger
    // time.
    auto responder = std::make_shared<PrintingResponder>(request.value("id", Json()), out, counters);
    call.responder = responder;
    // The call is moved into invoke(), so the name is copied first for the error text, and
    // `responder` keeps its own share to reject with.
    std::string name = call.command;
    if (!dispatcher.invoke(std::move(call)))
        responder->reject("command " + name + " not found");
}

}  // namespace

int main(int argc, char** argv)
{
    // The PDF extractor child is this same executable: it must start before GTK, the runtime
    // or the single-instance check, and never reach them.
    if (auto extracted = kavra::docs::run_pdf_text_mode(argc, argv))
        return *extracted;
    ::signal(SIGPIPE, SIG_IGN);
    kavra::raise_open_file_limit();

    std::chrono::seconds linger = kavra::Timing::defaults().invoke_linger;
    std::vector<std::string> args{argv[0]};
    bool automations = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--automations") {
            automations = true;
        } else if (arg == "--linger" && i + 1 < argc) {
            linger = std::chrono::seconds(std::stol(argv[++i]));
        } else if (arg.starts_with("--linger=")) {
            linger = std::chrono::seconds(std::stol(arg.substr(9)));
        } else if (arg == "--help") {
            std::puts("usage: kavra-invoke [--linger SECONDS] [--automations] < requests.jsonl\n"
                      "  --automations  also run the scheduler of due automations, as the app does");
            return 0;
        } else {
            // Arguments not recognised here are handed on to the headless core, as is a final
            // "--linger" with no value after it.
            args.push_back(arg);
        }
    }

    // What a killed run left running is ended before anything starts new children.
    kavra::process::start_child_record(resolve_home().dir / "children");
    auto queue = std::make_shared<MainQueue>();
    Output out;
    Counters counters;
    counters.queue = queue.get();
    HeadlessCore core(queue, HeadlessOptions{.args = args, .automations_scheduler = automations});
    core.app().add_event_sink(std::make_shared<PrintingEvents>(out));
    auto channels = std::make_shared<PrintingChannels>(out, counters);

    std::atomic<bool> input_done{false};
    // Reading blocks, so it has its own thread; the requests themselves are run by the queue that
    // main pumps.
    std::thread reader([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.find_first_not_of(" \t\r") == std::string::npos)
                continue;
            // `line` is captured by copy because the reader overwrites it with the next one. The
            // other captures refer to main's locals, which stay alive until the process exits.
            queue->post([&, line] {
                // A line the driver cannot read gets an error line; the lines after it still run.
                try {
                    handle_line(line, core.dispatcher(), out, counters, channels);
                } catch (const std::exception& ex) {
                    out.line({{"id", nullptr}, {"error", std::string("kavra-invoke: ") + ex.what()}});
                }
            });
        }
        // Posted behind the last request instead of being set directly, so main does not leave its
        // first loop while earlier lines are still waiting in the queue.
        queue->post([&] { input_done = true; });
    });

    while (!input_done)
        queue->pump(std::chrono::milliseconds(100));
    reader.join();

    // One deadline for everything left over, counted from the end of the input and not per call.
    // With --linger=0 the loop below does not run at all, and only the final zero-wait pump
    // remains.
    auto deadline = std::chrono::steady_clock::now() + linger;
    while ((counters.pending_calls > 0 || counters.open_channels > 0) && std::chrono::steady_clock::now() < deadline)
        queue->pump(std::chrono::milliseconds(20));
    queue->pump(std::chrono::milliseconds(0));
    on_exit(core.app());
    kavra::process::end_recorded_children();
    // std::_Exit neither flushes stdio buffers nor runs destructors, so anything still buffered
    // has to be written out here.
    std::fflush(stdout);
    // Quit without waiting for tasks that still run (a lingering stream, say).
    std::_Exit(0);
}
