// Installing a release through the real commands, against the fake site serving the release
// description and the package, with a key pair that Debian's minisign makes for the suite. The
// installed "program" is a file of the test's own; the restart only records.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "agent/tools/shell/background_tasks.hpp"
#include "agent/tools/shell/shell_command.hpp"
#include "host/app_config.hpp"
#include "llm/base64.hpp"
#include "site/fake_site.hpp"
#include "site/api.hpp"
#include "site/events.hpp"
#include "site/pending.hpp"
#include "site/site_desktop.hpp"
#include "site/webview_downloads.hpp"
#include "site/update/install.hpp"
#include "core/child_process.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_http_server.hpp"
#include "support/temp_dir.hpp"

namespace kavra::site::update {
namespace {

using test::ScriptedReply;

// These are paths on the fake site; each test decides what is served there.
const std::string latest_path = "/desktop/latest.json";
const std::string package_path = "/pkg";

// Reads the bytes unchanged, which matters because programs are compared with it. A file that
// cannot be opened gives an empty string and no exception, so a missing program shows up as a
// failed comparison.
std::string install_file_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Key pairs and signatures from Debian's minisign, made once for the suite.
struct SigningKit {
    test::TempDir dir;
    // The installer refuses a package that is not a program for this computer, even when its
    // signature is good, so the package served has to be a real executable.
    std::string program = install_file_text("/bin/true");  // an executable of this machine

    // Makes two pairs: "k", whose public half the app is given, and "other", for a signature that
    // is valid but made with the wrong key. -W leaves the secret keys without a password, so
    // minisign does not stop to ask for one.
    bool make_keys()
    {
        for (const char* name : {"k", "other"}) {
            const auto made = test::run_program({"minisign", "-G", "-W", "-p", dir / (std::string(name) + ".pub"), "-s",
                                                 dir / (std::string(name) + ".key")},
                                                dir.path());
            if (made.status != 0)
                return false;
        }
        return true;
    }
    // Encodes the whole .pub file, its comment line included, and not just the key line; this is
    // the form in which KAVRA_UPDATER_PUBKEY is set.
    std::string public_key(const char* name = "k") const
    {
        return llm::base64_encode(install_file_text(dir / (std::string(name) + ".pub")));
    }
    // The .minisig text of `package` signed with `extra` options.
    std::string sign(const std::string& package, std::vector<std::string> extra, const char* key = "k") const
    {
        // Each call writes to the same two files, so a signature has to be read back before the
        // next call. Returning the text rather than a path keeps earlier signatures usable.
        test::write_file(dir / "to-sign", package);
        std::vector<std::string> args = {"minisign", "-S", "-s", dir / (std::string(key) + ".key"), "-m", dir / "to-sign",
                                         "-x", dir / "to-sign.minisig"};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto signed_ = test::run_program(args, dir.path());
        // ASSERT macros return without a value and so cannot be used in a function that returns a
        // string. A failed signing is recorded here and the test goes on.
        EXPECT_EQ(signed_.status, 0) << signed_.output;
        return install_file_text(dir / "to-sign.minisig");
    }
};

class UpdateInstallTest : public ::testing::Test {
protected:
    // Runs once for the suite, since making keys for each test would be needless work. If minisign
    // is missing or fails, kit_ stays null and SetUp skips the tests.
    static void SetUpTestSuite()
    {
        if (!test::have_program("minisign"))
            return;
        kit_ = new SigningKit();
        if (!kit_->make_keys()) {
            delete kit_;
            kit_ = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete kit_;
        kit_ = nullptr;
    }
    void SetUp() override
    {
        if (!kit_)
            GTEST_SKIP() << "minisign is not installed";
        // Set here and not in the member's initialiser because the key comes from kit_, which may
        // be null until the check above has passed.
        key_env_.emplace("KAVRA_UPDATER_PUBKEY", kit_->public_key());
        // Gives each test a fresh program whose content differs from any package, so that replaced
        // and untouched can be told apart.
        test::write_file(program_, "the old program");
        ::chmod(program_.c_str(), 0755);
    }

    // The app with the periodic check and, unless `idle`, the idle installer put off.
    std::unique_ptr<test::FakeDesktop> open(bool idle = false, bool signed_in = false)
    {
        // Only the first periodic check is put off for good, by an hour, so the tests ask for
        // their checks themselves. With `idle`, passes have no pause between them and no quiet
        // time is required. The hour of download back-off means a failed background download is
        // not retried within a test.
        Timing timing = test::site_test_timing(std::make_shared<test::RetryWaits>());
        timing.update_first_check = std::chrono::hours(1);
        timing.update_idle_pass = idle ? std::chrono::seconds(0) : std::chrono::hours(1);
        timing.update_idle_after = std::chrono::seconds(0);
        timing.update_download_backoff = std::chrono::hours(1);
        auto options = test::site_desktop_options(site_.address(), signed_in, timing);
        // Has to reach the options before the desktop is built, as it prepares the home folder
        // that the app then starts with.
        if (before_start_)
            options.before_start = before_start_;
        auto desktop = std::make_unique<test::FakeDesktop>(std::move(options));
        auto& installer = desktop->app().state<Installer>();
        // Points the installer at the test's own file, so the running test binary is not what gets
        // replaced. The first check comes after open returns, so the program and the restart below
        // are in place before any release is known.
        installer.set_program(program_);
        // Reports success but leaves the process running, unlike a real restart. The app therefore
        // stays in the state it has just before its end, which tests can inspect. The lock is
        // shared with restarts(), which the test calls while the app is working.
        installer.set_restart([this](const std::filesystem::path& program) -> Result<void> {
            std::lock_guard held(mutex_);
            restarts_.push_back(program);
            return {};
        });
        return desktop;
    }

    // Describes `version` with the package and signature (Base64 of a .minisig text).
    void describe(const std::string& version, const std::string& minisig, const std::string& url = {})
    {
        // Takes the signature as plain .minisig text and encodes it here, so callers must not
        // encode it first. Without `url` the package is on the fake site: substr(1) turns "/pkg"
        // into "pkg", as the slash is expected at the end of address(). The platform key is this
        // machine's own.
        const Json description = {
            {"version", version},
            {"notes", "Новое"},
            {"platforms",
             {{platform_key(), {{"url", url.empty() ? site_.address() + package_path.substr(1) : url},
                                {"signature", llm::base64_encode(minisig)}}}}}};
        site_.answer(latest_path, ScriptedReply::json(200, description.dump()));
    }
    void offer(const std::string& version, const std::string& package, std::vector<std::string> sign_options = {})
    {
        // Given options replace the default and do not add to it. For 0.2.0 the default trusted
        // comment is "version:0.2.0", which the installer compares with the described version, so
        // a caller with options of its own has to pass -t as well.
        if (sign_options.empty())
            sign_options = {"-t", "version:" + version};
        describe(version, kit_->sign(package, sign_options));
        site_.answer(package_path, ScriptedReply::text(200, package, "application/octet-stream"));
    }

    // Returns a copy made under the lock, so a test can compare it while the app may still add to
    // the list.
    std::vector<std::filesystem::path> restarts()
    {
        std::lock_guard held(mutex_);
        return restarts_;
    }
    // The files in the program's folder besides the program.
    std::vector<std::string> leftovers() const
    {
        // Anything listed here would be a temporary or backup file that an install or a failed
        // attempt left beside the program.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_.path()))
            if (entry.path() != program_)
                names.push_back(entry.path().filename().string());
        return names;
    }
    // The payloads of "update" whose state is `state`.
    static std::vector<Json> states(test::FakeDesktop& desktop, const std::string& state)
    {
        // Keeps the order of sending, so front() is the first notice of that state and back() the
        // latest.
        std::vector<Json> found;
        for (const Json& payload : desktop.payloads("update"))
            if (payload.value("state", "") == state)
                found.push_back(payload);
        return found;
    }

    // Pumps for `duration`, or until `done` holds.
    static bool pump_for(test::FakeDesktop& desktop, std::chrono::milliseconds duration,
                         const std::function<bool()>& done = [] { return false; })
    {
        // Asks `done` again at the end, so the result tells whether the condition holds and not
        // whether the time ran out. With the default condition it returns false and simply lets
        // the app run for the duration.
        const auto deadline = std::chrono::steady_clock::now() + duration;
        desktop.pump_until([&] { return done() || std::chrono::steady_clock::now() > deadline; });
        return done();
    }

    // The packages staged in the home folder.
    static std::vector<std::filesystem::path> staged(test::FakeDesktop& desktop)
    {
        // Matches by prefix, so it finds both the packages of this run and one that a test planted
        // as left over.
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(desktop.home()))
            if (entry.path().filename().string().starts_with(".update-"))
                found.push_back(entry.path());
        return found;
    }

    // Shared by the tests of the suite, as making keys starts minisign twice. Owned here, and
    // freed in TearDownTestSuite.
    static inline SigningKit* kit_ = nullptr;
    // Empty unless a test sets it, which must happen before open().
    std::function<void(const std::filesystem::path& home)> before_start_;
    std::optional<test::ScopedEnv> key_env_;
    test::FakeSite site_;
    test::TempDir folder_;
    // Initialised from folder_, so it has to stay declared after it.
    std::filesystem::path program_ = folder_ / "kavra-test";
    // Guards restarts_, which the restart callback fills and the test reads.
    std::mutex mutex_;
    std::vector<std::filesystem::path> restarts_;
};

TEST_F(UpdateInstallTest, InstallNowDownloadsReplacesTheProgramAndRestarts)
{
    offer("0.2.0", kit_->program);
    auto desktop = open();
    // The check has to come first: update_install works on the release that a check has recorded
    // and does nothing without one.
    ASSERT_EQ(desktop->reply_of("check_updates", Json::object()), (Json{{"ok", true}, {"value", "0.2.0"}}));
    // The null answer means that the request was taken, not that the install is done. Progress and
    // outcome arrive as "update" payloads.
    const auto answered = desktop->invoke("update_install");
    ASSERT_TRUE(answered.result) << answered.error.value_or("");
    EXPECT_EQ(*answered.result, Json(nullptr));
    ASSERT_TRUE(desktop->pump_until([&] { return !restarts().empty(); })) << Json(desktop->payloads("update")).dump();

    EXPECT_EQ(restarts(), std::vector<std::filesystem::path>{program_});
    EXPECT_EQ(install_file_text(program_), kit_->program);
    struct stat info {};
    ASSERT_EQ(::stat(program_.c_str(), &info), 0);
    // The new file takes the mode that SetUp gave the old one. The mask 07777 also covers the
    // setuid, setgid and sticky bits, so none of them may appear.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());

    const auto downloading = states(*desktop, "downloading");
    ASSERT_FALSE(downloading.empty());
    // The opening notice has no total, as the length of the package is not known yet.
    EXPECT_EQ(downloading.front().dump(), R"({"downloaded":0,"state":"downloading","total":null,"version":"0.2.0"})");
    // With a Content-Length the last progress reports every byte.
    EXPECT_EQ(downloading.back()["downloaded"], kit_->program.size());
    EXPECT_EQ(downloading.back()["total"], kit_->program.size());
    // Nothing follows "installing": the recorded restart succeeded, so neither an error nor a
    // return to "available" is sent.
    EXPECT_EQ(desktop->payloads("update").back().dump(), R"({"state":"installing","version":"0.2.0"})");
    EXPECT_TRUE(desktop->pump_until([&] { return desktop->tray->update->text == "Скачиваю обновление…"; }))
        << desktop->tray->update->text;
    EXPECT_TRUE(desktop->notifier->toasts().empty());
    EXPECT_EQ(site_.requests_for(package_path).size(), 1u);
    // A second request while this install owns the update does nothing.
    EXPECT_EQ(desktop->invoke("update_install").result, Json(nullptr));
    EXPECT_EQ(site_.requests_for(package_path).size(), 1u);
}

TEST_F(UpdateInstallTest, NothingKnownInstallsNothing)
{
    auto desktop = open();
    EXPECT_EQ(desktop->invoke("update_install").result, Json(nullptr));
    EXPECT_EQ(desktop->invoke("update_status").result, Json(nullptr));
    // Lets the app run for a while, so that work started by mistake would have time to show
    // itself.
    pump_for(*desktop, std::chrono::milliseconds(300));
    EXPECT_TRUE(desktop->payloads("update").empty());
    EXPECT_TRUE(restarts().empty());
}

// Every bad package or signature ends in "error", the notice and the old program untouched.
TEST_F(UpdateInstallTest, ABadPackageOrSignatureLeavesTheOldProgram)
{
    const std::string good = kit_->program;
    // Flips one bit in the middle. The length and the start of the file stay as they were, so it
    // still looks like the right program and the signature has to catch it.
    std::string flipped = good;
    flipped[flipped.size() / 2] ^= 0x01;
    const std::string version_comment = "version:0.2.0";
    struct Case {
        const char* name;
        std::function<void()> serve;
        std::string error;
    };
    // Takes signature and package separately, which offer() cannot do, so that a row can serve a
    // pair that does not match.
    auto serve = [this](const std::string& minisig, const std::string& package) {
        describe("0.2.0", minisig);
        site_.answer(package_path, ScriptedReply::text(200, package, "application/octet-stream"));
    };
    // Each `serve` runs when its row is reached and replaces the answers of the row before. The
    // lambdas refer to locals of this test, which outlive the loop.
    const std::vector<Case> cases = {
        {"one byte flipped", [&] { serve(kit_->sign(good, {"-t", version_comment}), flipped); },
         "подпись обновления не сходится"},
        {"another key", [&] { serve(kit_->sign(good, {"-t", version_comment}, "other"), good); },
         "обновление подписано другим ключом"},
        {"trusted comment edited",
         [&] {
             // The trusted comment is covered by a signature of its own in minisign. The edited
             // version would also differ from 0.2.0, yet the expected error is the signature's, so
             // the signature is judged before the version in the comment is.
             std::string minisig = kit_->sign(good, {"-t", version_comment});
             minisig.replace(minisig.find(version_comment), version_comment.size(), "version:0.3.0");
             serve(minisig, good);
         },
         "подпись обновления не сходится"},
        {"cut short", [&] { std::string m = kit_->sign(good, {"-t", version_comment}); serve(m.substr(0, m.size() / 2), good); },
         "подпись обновления не читается"},
        {"no version in the comment", [&] { serve(kit_->sign(good, {"-t", "kavra"}), good); },
         "подпись обновления не для версии 0.2.0"},
        {"a signed shell script",
         [&] {
             // The signature and version are right here, so the refusal comes from the check that
             // the package is an executable for this machine.
             const std::string script = "#!/bin/sh\necho hi\n";
             serve(kit_->sign(script, {"-t", version_comment}), script);
         },
         "пакет обновления — не программа для этого компьютера"},
        {"a redirect loop",
         [&] {
             describe("0.2.0", kit_->sign(good, {"-t", version_comment}));
             // The Location is the package's own path, so following it asks for the same redirect
             // again until the limit on redirects ends the download.
             ScriptedReply again = ScriptedReply::text(302, "");
             again.headers.emplace_back("Location", package_path);
             site_.answer(package_path, again);
         },
         "слишком много перенаправлений"},
        {"package 404",
         [&] {
             // The signature is good, so the error can come only from the status of the package's
             // answer.
             describe("0.2.0", kit_->sign(good, {"-t", version_comment}));
             site_.answer(package_path, ScriptedReply::text(404, "нет"));
         },
         "пакет обновления не скачался: ошибка 404"},
    };
    // One desktop serves all rows, which also shows that a failed install leaves the app able to
    // check and try again.
    auto desktop = open();
    std::size_t toasts = 0;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        row.serve();
        // Checks again for each row, because the app has to read the description that the row has
        // just put in place.
        ASSERT_EQ(desktop->reply_of("check_updates", Json::object())["value"], "0.2.0");
        ASSERT_EQ(desktop->invoke("update_install").result, Json(nullptr));
        // The notice marks the end of an attempt. Toasts add up over the rows, so the wait is for
        // more than the previous count.
        ASSERT_TRUE(desktop->pump_until([&] { return desktop->notifier->toasts().size() > toasts; }));
        toasts = desktop->notifier->toasts().size();
        EXPECT_EQ(desktop->notifier->toasts().back().title, "Обновление не установилось");
        EXPECT_EQ(desktop->notifier->toasts().back().body, row.error);
        const Json error = {{"error", row.error}, {"state", "error"}, {"version", "0.2.0"}};
        // The latest payload and the stored status must agree, so a window opened after the
        // failure learns the same as one that saw it happen.
        EXPECT_EQ(desktop->payloads("update").back(), error);
        EXPECT_EQ(desktop->invoke("update_status").result.value_or(Json()).dump(), error.dump());
        EXPECT_EQ(install_file_text(program_), "the old program");
        EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
        // The rejected download must be gone from the home folder as well as from beside the
        // program.
        EXPECT_TRUE(staged(*desktop).empty()) << ::testing::PrintToString(staged(*desktop));
        // The tray goes back to offering the install, so the user can try again after the error.
        desktop->pump_until([&] { return desktop->tray->update->text == "Обновить до 0.2.0 и перезапустить"; });
        EXPECT_EQ(desktop->tray->update->text, "Обновить до 0.2.0 и перезапустить");
    }
    EXPECT_TRUE(restarts().empty());

    // A legacy signature of the whole file installs, as the prehashed one does.
    offer("0.2.0", good, {"-l", "-t", version_comment});
    ASSERT_EQ(desktop->reply_of("check_updates", Json::object())["value"], "0.2.0");
    ASSERT_EQ(desktop->invoke("update_install").result, Json(nullptr));
    ASSERT_TRUE(desktop->pump_until([&] { return !restarts().empty(); })) << Json(desktop->payloads("update")).dump();
    EXPECT_EQ(install_file_text(program_), good);
}

// A package behind a redirect to storage elsewhere is fetched from there and verified, not
// taken for the redirect's own body.
TEST_F(UpdateInstallTest, APackageBehindARedirectIsFollowedAndVerified)
{
    // A second server on an address of its own, so the redirect leaves the site. The lambda needs
    // no capture because kit_ is static.
    test::ScriptedHttpServer storage([](const test::RecordedRequest&, std::size_t) {
        return ScriptedReply::text(200, kit_->program, "application/octet-stream");
    });
    describe("0.2.0", kit_->sign(kit_->program, {"-t", "version:0.2.0"}));
    ScriptedReply moved = ScriptedReply::text(302, "moved");
    moved.headers.emplace_back("Location", storage.base() + "/kavra-0.2.0");
    // The redirect has the body "moved", which would fail the signature check if it were taken for
    // the package.
    site_.answer(package_path, moved);
    auto desktop = open();
    ASSERT_EQ(desktop->reply_of("check_updates", Json::object())["value"], "0.2.0");
    ASSERT_EQ(desktop->invoke("update_install").result, Json(nullptr));
    // Waits for either outcome, so a failed install ends the wait at once and the next line prints
    // its payloads.
    ASSERT_TRUE(desktop->pump_until([&] { return !restarts().empty() || !states(*desktop, "error").empty(); }));
    ASSERT_TRUE(states(*desktop, "error").empty()) << Json(desktop->payloads("update")).dump();
    EXPECT_EQ(install_file_text(program_), kit_->program);
    // One request, to the path from the Location header, shows that the package really came from
    // the second server.
    ASSERT_EQ(storage.requests().size(), 1u);
    EXPECT_EQ(storage.requests()[0].target, "/kavra-0.2.0");
}

// The idle installer's package waits on the disk in the home folder, not in memory: the update
// state holds the file, which goes once installed; packages an earlier run left are swept at
// start-up.
TEST_F(UpdateInstallTest, ADownloadedPackageIsStagedInTheHomeFolder)
{
    const std::string left = ".update-0123abcd-00000000.package";
    // The old package is in the home folder before the app starts, as a run that ended early would
    // have left it.
    before_start_ = [&left](const std::filesystem::path& home) { test::write_file(home / left, "an old package"); };
    offer("0.2.0", kit_->program);
    auto desktop = open(true);
    // The sweep runs beside the rest of the start-up, so the file may still be there when open
    // returns.
    EXPECT_TRUE(desktop->pump_until([&] { return !std::filesystem::exists(desktop->home() / left); }));

    Pending& pending = desktop->app().state<Pending>();
    // A focused window holds back the install but not the download. Without it the idle installer
    // would go straight on, and the staged file could be gone before it is examined.
    pending.note_focus(true);
    ASSERT_EQ(desktop->reply_of("check_updates", Json::object())["value"], "0.2.0");
    ASSERT_TRUE(desktop->pump_until([&] { return !states(*desktop, "ready").empty(); }));
    const auto files = staged(*desktop);
    ASSERT_EQ(files.size(), 1u);
    // Compared inside EXPECT_TRUE, so a mismatch does not print the bytes of two programs as
    // EXPECT_EQ would.
    EXPECT_TRUE(install_file_text(files[0]) == kit_->program);
    struct stat info {};
    ASSERT_EQ(::stat(files[0].c_str(), &info), 0);
    // Only the owner may read or write the staged package; group and others get nothing.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Shows that the state holds the path of the staged file and not its content. The path is put
    // back right after, so that the idle installer still has a package to install once the focus
    // goes.
    std::optional<std::filesystem::path> held = pending.take_ready("0.2.0");
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, files[0]);
    (void)pending.set_ready("0.2.0", *held);

    // Dropping the focus lifts the last hold, and the next idle pass installs the staged file.
    pending.note_focus(false);
    ASSERT_TRUE(desktop->pump_until([&] { return !restarts().empty(); })) << Json(desktop->payloads("update")).dump();
    EXPECT_EQ(install_file_text(program_), kit_->program);
    EXPECT_TRUE(staged(*desktop).empty());
}

TEST_F(UpdateInstallTest, AProgramFolderThatCannotBeWrittenFailsTheInstall)
{
    offer("0.2.0", kit_->program);
    auto desktop = open();
    // The folder does not exist, so the download and its verification succeed and the failure
    // comes at the replacing step. This overrides the program that open() has set.
    const std::filesystem::path missing = folder_ / "gone";
    desktop->app().state<Installer>().set_program(missing / "kavra-test");
    ASSERT_EQ(desktop->reply_of("check_updates", Json::object())["value"], "0.2.0");
    ASSERT_EQ(desktop->invoke("update_install").result, Json(nullptr));
    ASSERT_TRUE(desktop->pump_until([&] { return !desktop->notifier->toasts().empty(); }));
    const std::string body = desktop->notifier->toasts().back().body.value_or("");
    // rfind with position 0 tests for a prefix. What follows the colon is the reason for the
    // failure, whose wording the test does not fix.
    EXPECT_EQ(body.rfind("не удалось заменить программу в папке " + missing.string() + ": ", 0), 0u) << body;
    // The installer must not create the missing folder to make the install work.
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_TRUE(restarts().empty());
}

TEST_F(UpdateInstallTest, ProgressWithoutALengthComesAtMostEveryStep)
{
    std::vector<test::ScriptChunk> chunks;
    const std::string& program = kit_->program;
    // Cuts the program into at most 20 pieces; the + 1 keeps the step above zero for a tiny file.
    // With 40,000 bytes a piece is 2,001 bytes, which makes 20 pieces, and at 30 ms each the
    // download lasts about 600 ms.
    const std::size_t piece = program.size() / 20 + 1;
    for (std::size_t at = 0; at < program.size(); at += piece)
        chunks.push_back({program.substr(at, piece), std::chrono::milliseconds(30)});
    describe("0.2.0", kit_->sign(program, {"-t", "version:0.2.0"}));
    ScriptedReply slow;
    // A chunked answer carries no Content-Length, so the total stays unknown to the end.
    slow.framing = ScriptedReply::Framing::chunked;
    slow.chunks = chunks;
    site_.answer(package_path, slow);
    auto desktop = open();
    ASSERT_EQ(desktop->reply_of("check_updates", Json::object())["value"], "0.2.0");
    // Taken before the command, so the measured time covers the whole download and the limit
    // derived from it cannot be too low.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(desktop->invoke("update_install").result, Json(nullptr));
    ASSERT_TRUE(desktop->pump_until([&] { return !restarts().empty(); })) << Json(desktop->payloads("update")).dump();
    const auto took = std::chrono::steady_clock::now() - started;

    const auto downloading = states(*desktop, "downloading");
    for (const Json& payload : downloading)
        EXPECT_TRUE(payload["total"].is_null()) << payload.dump();
    // The first at the start, then at most one per 200 ms of the download.
    const auto steps = std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 200;
    // The division rounds down: 650 ms gives 3 steps, so up to 5 notices pass, one extra for the
    // notice at the start and one for the part of a step cut off.
    EXPECT_LE(downloading.size(), static_cast<std::size_t>(steps) + 2) << downloading.size();
    // At least one notice must follow the first, or progress would not be reported at all without
    // a length.
    EXPECT_GE(downloading.size(), 2u) << "the download took " << steps * 200 << " ms";
    EXPECT_EQ(install_file_text(program_), program);
}

// Left alone (the window never shown, nothing running), the idle installer downloads the
// package, says it is ready, installs it and restarts with the marker.
TEST_F(UpdateInstallTest, TheIdleInstallerInstallsWhenLeftAlone)
{
    offer("0.2.0", kit_->program);
    auto desktop = open(true);
    // Nothing asks for an install here; the check makes the release known, and the idle passes do
    // the rest.
    ASSERT_EQ(desktop->reply_of("check_updates", Json::object())["value"], "0.2.0");
    ASSERT_TRUE(desktop->pump_until([&] { return !restarts().empty(); })) << Json(desktop->payloads("update")).dump();
    EXPECT_EQ(install_file_text(program_), kit_->program);
    const auto ready = states(*desktop, "ready");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].dump(), R"({"notes":"Новое","state":"ready","version":"0.2.0"})");
    // A background download shows no progress; "ready" is the first the windows hear of it.
    EXPECT_TRUE(states(*desktop, "downloading").empty());
    // The marker is left in the home folder for the program that starts next, and it names the
    // version just installed.
    EXPECT_EQ(install_file_text(desktop->home() / ".relaunch.json"), R"({"hidden":true,"version":"0.2.0"})");
    EXPECT_TRUE(desktop->notifier->toasts().empty());
}

// Each of these keeps the idle installer waiting with the package ready.
TEST_F(UpdateInstallTest, AnythingRunningHoldsTheIdleInstaller)
{
    struct Case {
        const char* name;
        // Starts something that counts as activity on the given desktop and returns the function
        // that ends it. The release refers to that desktop, so it must be called while the desktop
        // exists.
        std::function<std::function<void()>(test::FakeDesktop&)> hold;  // returns the release
    };
    const std::vector<Case> cases = {
        {"the main window focused",
         [](test::FakeDesktop& desktop) {
             desktop.app().state<Pending>().note_focus(true);
             return std::function<void()>([&desktop] { desktop.app().state<Pending>().note_focus(false); });
         }},
        {"an open terminal",
         [](test::FakeDesktop& desktop) {
             const auto opened = desktop.invoke(
                 "term_open", Json{{"cwd", nullptr}, {"cols", 80}, {"rows", 24}, {"onEvent", test::FakeDesktop::channel("t")}});
             EXPECT_TRUE(opened.result) << opened.error.value_or("");
             // EXPECT does not stop the lambda, so a failed open falls back to id 0 and the
             // release can still be built.
             const Json id = opened.result ? (*opened.result)["id"] : Json(0);
             return std::function<void()>([&desktop, id] { desktop.invoke("term_close", Json{{"id", id}}); });
         }},
        {"a background shell task",
         [this](test::FakeDesktop& desktop) {
             // The command sleeps for 30 s, far longer than the half second in which the installer
             // is watched, so the task does not end by itself in that time.
             auto task = agent::shell::spawn_shell(desktop.app().runtime().executor(), "bg-1", "sleep 30",
                                                   agent::shell::ExecTarget{agent::shell::LocalExec{folder_.path()}},
                                                   desktop.app().timing());
             EXPECT_TRUE(task) << (task ? "" : task.error().message);
             auto held = task ? *task : nullptr;
             return std::function<void()>([held] {
                 if (held)
                     agent::shell::stop_all_background_tasks();
             });
         }},
        {"an open message stream",
         [this](test::FakeDesktop& desktop) {
             // An event stream that sends nothing and is then left hanging stays open until the
             // client closes it.
             ScriptedReply silent = ScriptedReply::sse({});
             silent.after = ScriptedReply::After::hang;
             site_.answer("/api/messages/m1/events", silent);
             (void)desktop.start("api_events", Json{{"messageId", "m1"}, {"onEvent", test::FakeDesktop::channel("ev")}});
             // Waits until the stream is counted. Before that the installer would see nothing
             // running and could go ahead.
             EXPECT_TRUE(desktop.pump_until([&] { return desktop.app().state<Api>().event_streams().count() == 1; }));
             return std::function<void()>([&desktop] { desktop.invoke("api_events_close", Json{{"messageId", "m1"}}); });
         }},
        {"an agent run starting",
         [](test::FakeDesktop& desktop) {
             // std::function needs a target that can be copied, so the reservation sits behind a
             // shared pointer. Resetting the optional gives the reservation up without a run
             // having started.
             auto start = std::make_shared<std::optional<agent::Agent::Reservation>>(
                 desktop.app().state<agent::Agent>().reserve("c1", "m1"));
             EXPECT_TRUE(start->has_value());
             return std::function<void()>([start] { start->reset(); });
         }},
        {"a web-view download",
         [](test::FakeDesktop& desktop) {
             auto& downloads = desktop.app().state<Downloads>();
             // Enters the download by hand, as no web view is involved; the release removes it
             // under the same id.
             downloads.insert(7, Downloads::Entry{"https://example.com/f", "/tmp/f"});
             return std::function<void()>([&downloads] { downloads.remove(7); });
         }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        {
            // The fixture is shared by the rows, so the restart recorded in the previous row would
            // end this row's waits at once.
            std::lock_guard held(mutex_);
            restarts_.clear();
        }
        offer("0.2.0", kit_->program);
        // The previous row has installed the package over this file, so the old content has to be
        // put back for the check below to mean anything.
        test::write_file(program_, "the old program");
        auto desktop = open(true, true);
        // The site keeps its requests over all rows: the third row starts with 2 downloads on
        // record and must end with 3.
        const std::size_t downloads_before = site_.requests_for(package_path).size();
        // The hold has to be in place before the check. With no idle delay, a known release could
        // be downloaded and installed before a later hold took effect.
        auto release = row.hold(*desktop);
        ASSERT_EQ(desktop->reply_of("check_updates", Json::object())["value"], "0.2.0");
        // "ready" arrives in spite of the hold: activity delays the install, not the download.
        ASSERT_TRUE(desktop->pump_until([&] { return !states(*desktop, "ready").empty(); }));
        // Passes run back to back: a good many of them find something running.
        EXPECT_FALSE(pump_for(*desktop, std::chrono::milliseconds(500), [&] { return !restarts().empty(); }));
        EXPECT_EQ(install_file_text(program_), "the old program");
        // After the release nothing else is asked of the app; a later pass has to notice by itself
        // that it is idle.
        release();
        EXPECT_TRUE(desktop->pump_until([&] { return !restarts().empty(); }));
        EXPECT_EQ(site_.requests_for(package_path).size(), downloads_before + 1) << "the package is downloaded once";
    }
}

// The user's install takes the package the idle installer holds: no second download.
TEST_F(UpdateInstallTest, InstallNowTakesThePackageTheIdleInstallerHolds)
{
    offer("0.2.0", kit_->program);
    auto desktop = open(true);
    // Keeps the idle installer from installing the package itself, so that it is still held when
    // the user asks.
    desktop->app().state<Pending>().note_focus(true);
    ASSERT_EQ(desktop->reply_of("check_updates", Json::object())["value"], "0.2.0");
    ASSERT_TRUE(desktop->pump_until([&] { return !states(*desktop, "ready").empty(); }));
    ASSERT_EQ(desktop->invoke("update_install").result, Json(nullptr));
    ASSERT_TRUE(desktop->pump_until([&] { return !restarts().empty(); })) << Json(desktop->payloads("update")).dump();
    // With the package already on the disk, the user's install skips the download state and goes
    // straight to "installing".
    EXPECT_TRUE(states(*desktop, "downloading").empty());
    EXPECT_EQ(states(*desktop, "installing").size(), 1u);
    EXPECT_EQ(site_.requests_for(package_path).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(desktop->home() / ".relaunch.json")) << "only an idle install leaves it";
}

// With an update known, the tray's item installs it rather than checking again.
TEST_F(UpdateInstallTest, TheTrayItemInstallsAKnownUpdate)
{
    offer("0.2.0", kit_->program);
    auto desktop = open();
    ASSERT_EQ(desktop->reply_of("check_updates", Json::object())["value"], "0.2.0");
    // Counts the requests so far, so that a click which checks again would be noticed below.
    const std::size_t checks = site_.requests_for(latest_path).size();
    // The item changes its meaning with the known update, so the click waits until the tray offers
    // the install.
    desktop->pump_until([&] { return desktop->tray->update->text == "Обновить до 0.2.0 и перезапустить"; });
    desktop->tray->click("update");
    ASSERT_TRUE(desktop->pump_until([&] { return !restarts().empty(); })) << Json(desktop->payloads("update")).dump();
    EXPECT_EQ(site_.requests_for(latest_path).size(), checks);
    EXPECT_EQ(install_file_text(program_), kit_->program);
}

TEST_F(UpdateInstallTest, AFailedIdleInstallSkipsItsVersionUntilANewerOne)
{
    offer("0.2.0", kit_->program);
    auto desktop = open(true);
    auto& installer = desktop->app().state<Installer>();
    // The package itself is good; the folder of the program is missing, so the install fails after
    // the download.
    installer.set_program(folder_ / "gone" / "kavra-test");
    ASSERT_EQ(desktop->reply_of("check_updates", Json::object())["value"], "0.2.0");
    ASSERT_TRUE(desktop->pump_until([&] { return !states(*desktop, "error").empty(); }));
    EXPECT_EQ(states(*desktop, "error")[0]["version"], "0.2.0");
    EXPECT_TRUE(desktop->notifier->toasts().empty()) << "an idle failure shows no notice";
    // The failed version is never downloaded again.
    pump_for(*desktop, std::chrono::milliseconds(300));
    // The idle passes kept running without a pause in these 300 ms, so a second request would have
    // shown up.
    EXPECT_EQ(site_.requests_for(package_path).size(), 1u);

    // The cause of the failure is removed, but it is the new version 0.2.1 that makes the
    // installer try again.
    installer.set_program(program_);
    offer("0.2.1", kit_->program);
    ASSERT_EQ(desktop->reply_of("check_updates", Json::object())["value"], "0.2.1");
    ASSERT_TRUE(desktop->pump_until([&] { return !restarts().empty(); })) << Json(desktop->payloads("update")).dump();
    EXPECT_EQ(install_file_text(program_), kit_->program);
    EXPECT_EQ(install_file_text(desktop->home() / ".relaunch.json"), R"({"hidden":true,"version":"0.2.1"})");
}

// A download that fails in the background is tried again only after the back-off.
TEST_F(UpdateInstallTest, ABackgroundDownloadFailureWaitsForTheBackOff)
{
    // The description and signature are good, and the package answers with an error, so the
    // attempt fails while downloading.
    describe("0.2.0", kit_->sign(kit_->program, {"-t", "version:0.2.0"}));
    site_.answer(package_path, ScriptedReply::text(500, "нет"));
    auto desktop = open(true);
    ASSERT_EQ(desktop->reply_of("check_updates", Json::object())["value"], "0.2.0");
    // Requiring exactly one request works because open() sets a back-off of an hour, far beyond
    // this test.
    ASSERT_TRUE(desktop->pump_until([&] { return site_.requests_for(package_path).size() == 1; }));
    pump_for(*desktop, std::chrono::milliseconds(300));
    EXPECT_EQ(site_.requests_for(package_path).size(), 1u);
    // The one payload is the check's own "available": the failed download in the background is not
    // announced to the windows.
    EXPECT_EQ(desktop->payloads("update").size(), 1u) << Json(desktop->payloads("update")).dump();
}

#ifdef KAVRA_RELAUNCH_PROBE
// kavra-invoke, copied into a folder of its own, checks, installs and becomes the new program:
// the same process, started with its own path alone, with no marker and no child left over.
TEST_F(UpdateInstallTest, TheInstalledProgramTakesOverTheProcess)
{
    // The probe is the "new version" here: once it runs, it writes what it finds about its own
    // process to the report file.
    const std::string probe = install_file_text(KAVRA_RELAUNCH_PROBE);
    offer("0.2.0", probe);
    // The running program is the file that gets replaced, so the test works on a copy and leaves
    // the built one alone.
    const std::filesystem::path copy = folder_ / "kavra-copy";
    std::filesystem::copy_file(KAVRA_INVOKE_PATH, copy);
    std::filesystem::permissions(copy, std::filesystem::perms(0755));
    test::TempDir home;
    const std::filesystem::path report = folder_ / "probe.txt";

    process::ProcessSpec spec;
    spec.program = copy.string();
    spec.input = process::Input::pipe;
    // The child is a separate process with a home folder of its own. It gets the site, the key and
    // the report path through its environment, as the hooks that open() sets do not exist there.
    spec.env = {{"KAVRA_SITE", site_.address()},
                {"KAVRA_HOME", home.path().string()},
                {"KAVRA_UPDATER_PUBKEY", kit_->public_key()},
                {"KAVRA_RELAUNCH_PROBE_OUT", report.string()}};
    auto started = process::ChildProcess::start(spec);
    ASSERT_TRUE(started) << started.error().message;
    auto& child = *started;
    // The descriptors now belong to the test, which closes them itself further down.
    const int input = child->release_stdin();
    const int output = child->release_stdout();
    // One limit for the whole exchange: the check, the install and the wait for the report share
    // these 120 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // The install starts only once the check has answered.
    const std::string check = R"({"id":1,"cmd":"check_updates","args":{"reply":{"__channel":"r"}}})" "\n";
    // A request is one line of JSON, and the newline ends it. A short write would leave half a
    // request in the pipe, so the full length is required.
    ASSERT_EQ(::write(input, check.data(), check.size()), static_cast<ssize_t>(check.size()));
    std::string printed;
    // Collects output until the reply on channel "r" is in it. A reply can be split over several
    // reads, so the search runs over the whole text so far.
    while (printed.find(R"("channel":"r")") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{output, POLLIN, 0};
        // Zero means that nothing came within 100 ms and a negative value is an error; either way
        // the loop goes round and looks at the deadline again.
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        char buffer[4096];
        const ssize_t got = ::read(output, buffer, sizeof buffer);
        // Zero is the end of the output, so the program is gone and no reply can follow; the
        // assertion below then prints what it said.
        if (got <= 0)
            break;
        printed.append(buffer, static_cast<std::size_t>(got));
    }
    ASSERT_NE(printed.find(R"("value":"0.2.0")"), std::string::npos) << printed;
    const std::string install = R"({"id":2,"cmd":"update_install","args":{}})" "\n";
    // The program ends the exchange here by becoming the probe, so no answer to this request is
    // awaited; the report file is the sign of success.
    ASSERT_EQ(::write(input, install.data(), install.size()), static_cast<ssize_t>(install.size()));

    while (!std::filesystem::exists(report) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::close(input);
    // Reached without a report only on failure. The child gets up to 30 s more to exit, because
    // the reads below go on until both pipes are closed, and its output then becomes the failure
    // message.
    if (!std::filesystem::exists(report)) {
        while (!child->has_exited() && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(30))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::string said;
        for (int fd : {output, child->release_stderr()}) {
            char buffer[4096];
            for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
                said.append(buffer, static_cast<std::size_t>(got));
            ::close(fd);
        }
        FAIL() << "the program never became the new one:\n" << said;
    }
    // The file may exist before its last line is written, so the report is read only after the
    // process has ended.
    while (!child->has_exited() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(child->reap(), 0);
    ::close(output);

    // The probe writes four lines in a fixed order: process id, arguments, marker and child
    // processes.
    std::istringstream lines(install_file_text(report));
    std::string pid, args, marker, children;
    std::getline(lines, pid);
    std::getline(lines, args);
    std::getline(lines, marker);
    std::getline(lines, children);
    // exec keeps the process id, so the same number shows that the new program replaced the old
    // one in place and was not started beside it.
    EXPECT_EQ(pid, std::to_string(child->pid()));
    EXPECT_EQ(args, copy.string());
    EXPECT_EQ(marker, "none");
    EXPECT_EQ(children, "");
    // The file on the disk must be the new program too, and not just the image that was run.
    EXPECT_EQ(install_file_text(copy), probe);
}
#endif

}  // namespace
}  // namespace kavra::site::update
