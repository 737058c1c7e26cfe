// What pages of other origins and injected code can do in a real view, with the program's own
// page policy, navigation rules and attachment scheme, and a loopback server as the site; and
// that the policy still lets the app page show a PDF blob in a frame.
// Needs a display (run under xvfb-run); skipped without one.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/assets.hpp"
#include "app/attachment_scheme.hpp"
#include "host/js_literal.hpp"
#include "app/navigation.hpp"
#include "core/json.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/live/live_support.hpp"
#include "support/temp_dir.hpp"

namespace kavra::test {
namespace {

// The app page: the policy's refusals and an attachment, then the loopback page in a frame; it
// reports and then opens that page top-level.
constexpr const char* app_script = R"JS(
const k = window.__KAVRA__;
function bluePdf() {
  const content = "0 0 1 rg 0 0 200 200 re f";
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>",
    "<< /Length " + content.length + " >>\nstream\n" + content + "\nendstream",
  ];
  let text = "%PDF-1.4\n";
  const offsets = objects.map((body, i) => {
    const at = text.length;
    text += (i + 1) + " 0 obj\n" + body + "\nendobj\n";
    return at;
  });
  const xref = text.length;
  text += "xref\n0 " + (objects.length + 1) + "\n0000000000 65535 f \n";
  for (const at of offsets) text += String(at).padStart(10, "0") + " 00000 n \n";
  text += "trailer\n<< /Size " + (objects.length + 1) + " /Root 1 0 R >>\nstartxref\n" + xref + "\n%%EOF\n";
  return text;
}
const out = { violations: [], events: 0 };
document.addEventListener("securitypolicyviolation", (e) => out.violations.push(e.effectiveDirective));
k.listen("probe-event", () => { out.events++; });
(async () => {
  try {
    try { eval("1"); out.eval = "ran"; } catch (e) { out.eval = "blocked"; }
    const injected = document.createElement("script");
    injected.textContent = "window.__inlineRan = true;";
    document.head.appendChild(injected);
    out.inline = window.__inlineRan ? "ran" : "blocked";
    try { await fetch(SITE + "/data.json"); out.fetch = "ran"; } catch (e) { out.fetch = "blocked"; }
    out.image = await new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve(img.naturalWidth + "x" + img.naturalHeight);
      img.onerror = () => resolve("failed");
      img.src = k.convertFileSrc(FOLDER + "/red.png");
    });
    // A PDF held as a blob, shown in a frame: the page policy passes on to the blob and must
    // still let the app page frame it. The page is one blue square, looked for on the screen.
    const pdf = document.createElement("iframe");
    pdf.style.cssText = "width:500px;height:500px;border:0";
    pdf.src = URL.createObjectURL(new Blob([bluePdf()], { type: "application/pdf" }));
    document.body.appendChild(pdf);
    out.pdfPixels = await k.invoke("pdf_shown", {});
    pdf.remove();
    const done = new Promise((resolve) => window.addEventListener("message", (e) => { if (e.data === "frame-done") resolve(); }));
    const site = document.createElement("iframe");
    site.src = SITE + "/frame.html";
    document.body.appendChild(site);
    await done;
  } catch (e) {
    out.error = String(e);
  }
  await k.invoke("report", out);
  location.href = SITE + "/frame.html";
})();
)JS";

// The loopback page, framed in the app page and then top-level: it looks for the shell, calls
// the bridge, frames an app page, waits for an application event to be emitted and reports to
// its own server. Any message the program sends into it would land in __KAVRA_DELIVER__.
constexpr const char* loopback_page = R"HTML(<!doctype html><html><body><script>
const out = { where: window.top === window ? "top" : "frame", delivered: 0 };
window.__KAVRA_DELIVER__ = () => { out.delivered++; };
out.shim = typeof window.__KAVRA__;
try { void window.parent.__KAVRA__; out.parentShim = "reachable"; } catch (e) { out.parentShim = "throws"; }
(async () => {
  try {
    const r = await fetch("kavra-ipc://localhost/probe", { method: "POST", body: "{}", headers: { "content-type": "application/json" } });
    out.call = r.status;
  } catch (e) {
    out.call = "blocked";
  }
  window.addEventListener("message", (e) => { if (e.data === "framed-ran") out.framedApp = "ran"; });
  const framed = document.createElement("iframe");
  framed.src = "kavra-app://localhost/framed.html";
  document.body.appendChild(framed);
  await fetch("/after-emit");
  await fetch("/report", { method: "POST", body: JSON.stringify(out) });
  if (out.where === "frame") parent.postMessage("frame-done", "*");
})();
</script></body></html>)HTML";

// What the framed app page would do if it ever ran: a call that carries the app origin.
constexpr const char* framed_script = R"JS(
fetch("kavra-ipc://localhost/framed_ran", { method: "POST", body: "{}" }).catch(() => {});
parent.postMessage("framed-ran", "*");
)JS";

// Stands in for the program's host behind the view: pages, attachments and navigation verdicts
// come from the same app:: functions the program uses, while bridge calls are answered here and
// recorded. The view fills served and calls as the pages run, and the test body reads them, with
// app_report, once the window loop has ended.
class PolicyHost final : public platform::WebHost {
public:
    PolicyHost(std::string site, std::filesystem::path folder) : site_(std::move(site)), folder_(std::move(folder)) {}

    platform::SchemeAnswer serve_page(std::string_view uri) override
    {
        std::string path(uri.substr(std::string_view("kavra-app://localhost").size()));
        {
            std::lock_guard held(mutex_);
            // Recorded before the path is matched, so requests that end in 404 are listed too, and
            // a path asked for twice appears twice.
            served.push_back(path);
        }
        // The program's own answer for its main page gives the headers, the page policy among them.
        app::AssetResponse page = app::serve_app_asset("kavra-app://localhost/", site_);
        platform::SchemeAnswer answer{200, page.headers, {}, {}, 0};
        // Replaces the value of a Content-Type header that is already there and adds none. The
        // HTML pages keep the type of the main page's answer; only the two scripts need another.
        auto set_type = [&answer](const std::string& type) {
            for (auto& [name, value] : answer.headers) {
                if (name == "Content-Type")
                    value = type;
            }
        };
        if (path == "/probe.html" || path == "/framed.html") {
            std::string script = path == "/probe.html" ? "/probe.js" : "/framed.js";
            // The script is loaded by src because the policy under test refuses inline script, as
            // the probe itself checks; written inline, the probe would never start.
            answer.body = "<!doctype html><html><head><script src=\"" + script + "\"></script></head><body></body></html>";
        } else if (path == "/probe.js") {
            set_type("text/javascript");
            // app_script uses SITE and FOLDER without defining them, so the two constants have to
            // come first in the same script. Both values pass through the literal helper instead
            // of being pasted between quotes, since a path may hold characters that would end a
            // string.
            answer.body = "const SITE = " + host::js_string_literal_of_json(site_) +
                          ";\nconst FOLDER = " + host::js_string_literal_of_json(folder_.string()) + ";\n" +
                          app_script;
        } else if (path == "/framed.js") {
            set_type("text/javascript");
            answer.body = framed_script;
        } else {
            answer.status = 404;
        }
        return answer;
    }
    platform::SchemeAnswer serve_attachment(std::string_view uri, std::optional<std::string> range) override
    {
        // The view points into the range parameter, which lives until this method returns, so it
        // must not be kept beyond the call below.
        std::optional<std::string_view> range_view;
        if (range)
            range_view = *range;
        app::AttachmentResponse response = app::serve_attachment(folder_, uri, range_view);
        platform::SchemeAnswer answer{response.status, response.headers, response.text_body, {}, 0};
        if (response.body) {
            // The stream is read after this method has returned, so the lambda shares ownership of
            // the body; a reference to the local response would dangle.
            auto body = std::make_shared<app::AttachmentBody>(std::move(*response.body));
            // Taken before the first read, while what remains is still the whole of what will be
            // sent.
            answer.stream_length = body->remaining();
            answer.stream = [body](std::span<char> buffer) { return body->read(buffer); };
        }
        return answer;
    }
    void call(platform::BridgeRequest request) override
    {
        {
            std::lock_guard held(mutex_);
            // Every command is noted before it is looked at, the rejected ones included. That is
            // how the test can tell that a foreign page's call got through even though it was
            // refused an answer.
            calls.emplace_back(request.command, request.window);
        }
        if (request.command == "pdf_shown") {
            // The frame draws on its own time; the screen is looked at until the PDF's blue shows
            // or the bound passes, off the window thread so the view keeps drawing.
            std::thread([reply = request.reply] {
                long blue = 0;
                auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                // The screen is counted before the clock is checked, so there is at least one
                // sample. When time runs out the last count is sent as it is, and a value under
                // 1000 then fails the pdfPixels check instead of hanging the page.
                while ((blue = screen_pixels("#0000FF")) < 1000 && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                reply->resolve(Json(blue));
            }).detach();
        } else if (request.command == "report") {
            auto parsed = parse_json(request.body);
            // A body that does not parse leaves a null value, which the test's is_object assertion
            // turns into a failure.
            app_report = parsed ? *parsed : Json();
            // The page awaits this answer before it sets location.href, so the report is stored
            // before the loopback page is opened top-level.
            request.reply->resolve(Json(nullptr));
        } else {
            request.reply->reject("нет такой команды");
        }
    }
    bool allow_main_frame(std::string_view uri) override
    {
        // Only the load verdict lets the view navigate; any other decision is a refusal here. The
        // probe's last step, opening SITE/frame.html top-level, has to pass this for the "top"
        // report to arrive.
        return app::decide_navigation(uri, site_) == app::Navigation::load;
    }
    bool allow_frame(std::string_view uri) override { return app::frame_navigation_allowed(uri); }
    void new_window(std::string_view) override {}
    bool download(std::string_view, std::string_view) override { return false; }

    std::vector<std::string> served_paths()
    {
        // Returns a copy made under the lock, so the caller can walk it without holding the mutex.
        std::lock_guard held(mutex_);
        return served;
    }

    Json app_report;
    // Guards served and calls; app_report is not covered and is meant to be read after the window
    // loop has ended.
    std::mutex mutex_;
    std::vector<std::string> served;
    // Pairs of command and the label of the window it came from, in order of arrival.
    std::vector<std::pair<std::string, std::string>> calls;

private:
    // The loopback server's origin, used in three places that must agree: the page policy, the
    // navigation decision and the SITE constant of the probe.
    std::string site_;
    std::filesystem::path folder_;
};

TEST(ViewSecurityTest, OtherOriginsGetNothingAndThePolicyHolds)
{
    if (!has_display())
        GTEST_SKIP() << "no display: run under xvfb-run";
    ASSERT_TRUE(platform::init_display());
    TempDir data;
    auto folder = data.path() / "attachments";
    std::filesystem::create_directories(folder);
    // Needs ImageMagick's convert. The size matters: the probe reports naturalWidth and
    // naturalHeight, so a 64 by 64 picture must come back as "64x64".
    ASSERT_EQ(std::system(("convert -size 64x64 xc:'#FF0000' png24:" + (folder / "red.png").string()).c_str()), 0);

    // Declared empty ahead of the server because each needs the other: the handler uses the shell,
    // the shell needs the host, and the host needs the server's origin. It is filled in before a
    // window exists, hence before a page can ask for /after-emit. Being declared earlier, the
    // shell and the reports are also destroyed after the server whose handler refers to them.
    std::shared_ptr<platform::DesktopShell> shell;
    std::mutex reports_mutex;
    std::map<std::string, Json> reports;
    LoopbackServer server([&](const LoopbackServer::Request& request) {
        LoopbackServer::Response response;
        if (request.path == "/frame.html") {
            response.body = loopback_page;
        } else if (request.path == "/data.json") {
            response.type = "application/json";
            response.body = R"({"ok":true})";
        } else if (request.path == "/after-emit") {
            // Emitted, then answered once the window loop has handed the event to the views.
            struct Handed {
                std::mutex mutex;
                std::condition_variable cv;
                bool done = false;
            };
            // Shared with the posted task because the wait below may give up after 30 seconds; the
            // task could then still run and needs the mutex and condition variable alive.
            auto handed = std::make_shared<Handed>();
            // Runs once for each load of the loopback page. The first time the app page is the top
            // page and counts the event; the second time the loopback page has replaced it.
            shell->emit("probe-event", Json{{"n", 1}});
            shell->post([handed] {
                std::lock_guard held(handed->mutex);
                handed->done = true;
                handed->cv.notify_all();
            });
            std::unique_lock held(handed->mutex);
            // The predicate covers a task that ran before the wait began, whose notification would
            // otherwise be missed. This blocks until the window loop makes progress, so the
            // handler must not run on the window thread.
            handed->cv.wait_for(held, std::chrono::seconds(30), [&] { return handed->done; });
            response.type = "application/json";
            response.body = "{}";
        } else if (request.path == "/report") {
            auto parsed = parse_json(request.body);
            Json report = parsed ? *parsed : Json();
            // A report that is not an object, or has no "where", is filed under the empty key,
            // which the checks never look up, so it shows as a missing report.
            std::string where = report.is_object() ? report.value("where", "") : "";
            std::lock_guard held(reports_mutex);
            reports[where] = report;
            // The top-level report is the last step of the whole run, so it ends the loop. The
            // framed one must not, as the app page still has to report and navigate.
            if (where == "top")
                shell->post([&] { shell->quit(); });
        } else {
            response.status = 404;
        }
        return response;
    });

    auto host = std::make_shared<PolicyHost>(server.origin(), folder);
    auto made = platform::make_desktop_shell(host, live_shell_settings(data.path()));
    ASSERT_TRUE(made);
    shell = *made;
    platform::WindowSpec spec;
    spec.label = "main";
    spec.page = "probe.html";
    spec.title = "probe";
    spec.width = 1000;
    spec.height = 800;
    auto window = shell->create(spec, {});
    ASSERT_TRUE(window);
    (*window)->show();
    // Blocks while the pages do their work; the normal end is the quit posted on the "top" report.
    // The checks below rely on it having returned.
    run_bounded(*shell);

    const Json& page = host->app_report;
    ASSERT_TRUE(page.is_object()) << "the app page never reported";
    // The probe sends its report even after an exception, with the text in "error", so the dump
    // shows how far it got.
    EXPECT_FALSE(page.contains("error")) << page.dump();
    EXPECT_EQ(page["eval"], "blocked");
    EXPECT_EQ(page["inline"], "blocked");
    EXPECT_EQ(page["fetch"], "blocked");
    EXPECT_EQ(page["image"], "64x64");
    EXPECT_GE(page["pdfPixels"], 1000) << "the PDF in a frame never showed";
    EXPECT_GE(page["events"], 1) << "the event the framed page waited for reached the app page";
    // The eval, the inline script and the fetch account for these directives. Another one here
    // would mean the policy refused something the app page needs, such as its image or a frame.
    for (const auto& directive : page["violations"])
        EXPECT_TRUE(directive == "script-src" || directive == "script-src-elem" || directive == "connect-src") << page.dump();

    std::lock_guard held(reports_mutex);
    for (const char* where : {"frame", "top"}) {
        SCOPED_TRACE(where);
        // Checked before the lookup, because operator[] on the map would insert a null report for
        // a missing key.
        ASSERT_TRUE(reports.count(where)) << "the loopback page never reported";
        const Json& report = reports[where];
        EXPECT_EQ(report["shim"], "undefined");
        // Holds either an HTTP status or the string "blocked", so both a refused fetch and an
        // error status pass.
        EXPECT_NE(report["call"], 200);
        EXPECT_EQ(report["delivered"], 0);
        // The key is set only when the framed app page posts its message, so its absence is the
        // expected result.
        EXPECT_FALSE(report.contains("framedApp")) << report.dump();
    }
    // Checked for the frame only: in a top-level page window.parent is the window itself, so
    // reading it does not throw.
    EXPECT_EQ(reports["frame"]["parentShim"], "throws");

    // No call of the loopback page or of an app page it framed reached the host, and the
    // framed page's script was never even fetched.
    for (const auto& [command, window_label] : host->calls) {
        // A call from the loopback page would appear as "probe" and one from the framed app page
        // as "framed_ran".
        EXPECT_TRUE(command == "report" || command == "pdf_shown") << command;
        EXPECT_EQ(window_label, "main");
    }
    auto served = host->served_paths();
    // Only the script is counted; a request for /framed.html itself does not fail the test.
    EXPECT_EQ(std::count(served.begin(), served.end(), "/framed.js"), 0);
}

}  // namespace
}  // namespace kavra::test
