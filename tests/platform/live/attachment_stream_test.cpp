// Attachments streamed to a real web view: bodies the page never reads must not keep later
// attachments from being served. Needs a display (run under xvfb-run); skipped without one.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/live/live_support.hpp"
#include "support/temp_dir.hpp"

namespace kavra::test {
namespace {

// Five large attachments fetched and never read (their responses kept, so they are not
// collected), then a small one read whole; then the large ones are given up, which must close
// their bodies.
constexpr const char* unread_page = R"HTML(<!doctype html><html><body><script>
(async () => {
  const k = window.__KAVRA__;
  const out = {};
  try {
    const stop = new AbortController();
    window.held = [];
    for (let i = 0; i < 5; i++)
      window.held.push(fetch("kavra-asset://localhost/big-" + i, { signal: stop.signal }));
    await Promise.all(window.held.slice(0, 4));
    const small = await fetch("kavra-asset://localhost/small");
    out.status = small.status;
    out.small = await small.text();
    stop.abort();
    out.closed = await k.invoke("closed_bodies", {});
  } catch (e) {
    out.error = String(e);
  }
  await k.invoke("report", out);
})();
</script></body></html>)HTML";

constexpr std::uint64_t big_bytes = 256ull * 1024 * 1024;
constexpr const char* small_text = "маленькое вложение";

// Counts the bodies of large answers read from and closed.
struct BigBodies {
    std::atomic<std::uint64_t> read_bytes{0};
    std::atomic<int> closed{0};
};

// One large answer's body; counted as closed when the stream lets it go.
struct BigBody {
    explicit BigBody(std::shared_ptr<BigBodies> counts) : counts(std::move(counts)) {}
    ~BigBody() { ++counts->closed; }
    std::shared_ptr<BigBodies> counts;
};

class StreamHost final : public OnePageHost {
public:
    StreamHost() : OnePageHost(unread_page) {}

    platform::SchemeAnswer serve_attachment(std::string_view uri, std::optional<std::string>) override
    {
        bool big = uri.find("/big-") != std::string_view::npos;
        std::string body = big ? std::string() : std::string(small_text);
        std::uint64_t length = big ? big_bytes : body.size();
        auto left = std::make_shared<std::uint64_t>(length);
        auto counted = big ? std::make_shared<BigBody>(big_bodies) : nullptr;
        platform::SchemeAnswer answer{200,
                                      {{"Content-Type", big ? "application/octet-stream" : "text/plain; charset=utf-8"},
                                       {"Access-Control-Allow-Origin", "kavra-app://localhost"},
                                       {"Content-Length", std::to_string(length)}},
                                      {},
                                      {},
                                      length};
        answer.stream = [left, body, length, counted](std::span<char> buffer) -> Result<std::size_t> {
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), *left));
            if (counted) {
                std::memset(buffer.data(), 'x', n);
                counted->counts->read_bytes += n;
            }
            else
                std::memcpy(buffer.data(), body.data() + (length - *left), n);
            *left -= n;
            return n;
        };
        return answer;
    }
    void call(platform::BridgeRequest request) override
    {
        if (request.command == "report") {
            take_report(request);
        } else if (request.command == "closed_bodies") {
            // Answered once all five bodies are closed, or with the count when the bound passes.
            std::thread([reply = request.reply, counts = big_bodies] {
                eventually([&] { return counts->closed == 5; }, std::chrono::seconds(30));
                reply->resolve(Json(counts->closed.load()));
            }).detach();
        } else
            request.reply->reject("нет такой команды");
    }

    std::shared_ptr<BigBodies> big_bodies = std::make_shared<BigBodies>();
};

TEST(AttachmentStreamTest, UnreadBodiesDoNotStallLaterAttachments)
{
    if (!has_display())
        GTEST_SKIP() << "no display: run under xvfb-run";
    ASSERT_TRUE(platform::init_display());
    TempDir data;
    auto host = std::make_shared<StreamHost>();
    auto shell = platform::make_desktop_shell(host, live_shell_settings(data.path()));
    ASSERT_TRUE(shell);
    host->shell = shell->get();

    platform::WindowSpec spec;
    spec.label = "main";
    spec.page = "index.html";
    spec.title = "attachments";
    auto window = (*shell)->create(spec, {});
    ASSERT_TRUE(window);
    (*window)->show();
    // The bound only ends a stalled run: the small attachment needs a moment, not a minute.
    run_bounded(**shell, std::chrono::seconds(60));

    ASSERT_TRUE(host->report.is_object()) << "the small attachment never arrived";
    EXPECT_FALSE(host->report.contains("error")) << host->report.dump();
    EXPECT_EQ(host->report["status"], 200);
    EXPECT_EQ(host->report["small"], small_text);
    // Nothing reads far ahead of a page that does not read.
    EXPECT_LT(host->big_bodies->read_bytes.load(), big_bytes);
    EXPECT_EQ(host->report["closed"], 5);
}

}  // namespace
}  // namespace kavra::test
