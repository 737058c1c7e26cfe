#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <thread>

#include "core/text.hpp"
#include "ext/plugins/plugins.hpp"
#include "support/app_harness.hpp"
#include "support/run_program.hpp"
#include "support/scripted_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kavra::ext {
namespace {

namespace fs = std::filesystem;

const std::string no_plugin_text =
    "здесь нет плагина: нужна папка с .claude-plugin/plugin.json (или commands/, agents/, skills/) либо маркетплейс "
    ".claude-plugin/marketplace.json";

const std::string github_remote_path =
    R"(remote:{"url":"https://github.com/o/r.git","path":"plugins/p","ref":"v1"})";

// A `git` first on PATH that records its arguments and GIT_TERMINAL_PROMPT, then acts as
// FAKE_GIT_MODE says: "ok" makes a plugin at the clone's root and at plugins/p, "missing" an
// empty clone, "escape" a plugins/p that links out of the clone, "fail" fails like a missing
// repository, "sleep" records its pid and sleeps.
const char* fake_git_script = R"(#!/bin/bash
log="$FAKE_GIT_LOG"
printf '%s\n' "$*" >> "$log"
printf 'GIT_TERMINAL_PROMPT=%s\n' "$GIT_TERMINAL_PROMPT" >> "$log.env"
target="${@: -1}"
case "$FAKE_GIT_MODE" in
  ok)
    mkdir -p "$target/.claude-plugin" "$target/commands" "$target/plugins/p/commands"
    printf '{"name":"cloned","description":"из git"}' > "$target/.claude-plugin/plugin.json"
    echo x > "$target/commands/a.md"
    echo x > "$target/plugins/p/commands/b.md"
    ;;
  missing)
    mkdir -p "$target"
    ;;
  escape)
    mkdir -p "$target/plugins" "$FAKE_GIT_OUTSIDE/commands"
    echo x > "$FAKE_GIT_OUTSIDE/commands/c.md"
    ln -s "$FAKE_GIT_OUTSIDE" "$target/plugins/p"
    ;;
  fail)
    echo "fatal: repository 'x' not found   " >&2
    exit 128
    ;;
  sleep)
    echo $$ > "$log.pid"
    sleep 30
    ;;
esac
)";

void make_plugin(const fs::path& folder, const std::string& manifest_name = {})
{
    test::write_file(folder / "commands" / "hello.md", "---\ndescription: d\n---\nbody\n");
    if (!manifest_name.empty())
        test::write_file(folder / ".claude-plugin" / "plugin.json",
                         R"({"name":")" + manifest_name + R"(","description":"описание","version":"1.0"})");
}

// Whether a process of the group still runs (a zombie that nobody reaped counts as gone).
bool group_has_live_process(pid_t group)
{
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string stat = test::read_file(entry.path() / "stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        long parent = 0;
        long process_group = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &process_group) != 3)
            continue;
        if (process_group == group && state != 'Z' && state != 'X')
            return true;
    }
    return false;
}

void set_age(const fs::path& path, std::chrono::seconds age)
{
    const auto when = std::chrono::system_clock::now() - age;
    const auto since = when.time_since_epoch();
    struct timespec times[2];
    times[0].tv_sec = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    times[0].tv_nsec = 0;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class PluginInstallTest : public ::testing::Test {
protected:
    PluginInstallTest()
    {
        test::write_file(bin / "git", fake_git_script);
        ::chmod((bin / "git").c_str(), 0755);
    }

    static test::AppHarness::Options short_clone()
    {
        test::AppHarness::Options options;
        options.timing.plugin_clone_limit = std::chrono::milliseconds(500);
        return options;
    }

    std::vector<std::string> git_calls() const
    {
        std::vector<std::string> lines;
        std::string text = test::read_file(bin / "log");
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            lines.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return lines;
    }

    fs::path store() const { return app.home() / "plugins"; }

    test::TempDir bin;
    test::TempDir sources;
    test::ScopedEnv path{"PATH", bin.path().string() + ":/usr/bin:/bin"};
    test::ScopedEnv log{"FAKE_GIT_LOG", (bin / "log").string()};
    test::ScopedEnv mode{"FAKE_GIT_MODE", std::string("ok")};
    test::ScopedEnv outside{"FAKE_GIT_OUTSIDE", (sources / "outside").string()};
    test::AppHarness app{short_clone()};
};

TEST_F(PluginInstallTest, PreviewRefusesSourcesWithoutPlugins)
{
    fs::create_directories(sources / "empty");
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"   ", "укажите папку или ссылку на git-репозиторий"},
        {" owner/name ", "папки owner/name нет"},
        {(sources / "empty").string(), no_plugin_text},
    };
    for (const auto& [source, error] : rows) {
        SCOPED_TRACE(source);
        EXPECT_EQ(app.invoke("plugin_preview", {{"source", source}}).error, error);
    }
    EXPECT_TRUE(git_calls().empty());
}

TEST_F(PluginInstallTest, ASourceWithAManifestIsOnePlugin)
{
    const fs::path source = sources / "both";
    make_plugin(source, "solo");
    test::write_file(source / ".claude-plugin" / "marketplace.json", R"({"plugins":[{"name":"x","source":"./x"}]})");
    auto preview = app.invoke("plugin_preview", {{"source", "  " + source.string() + "  "}});
    ASSERT_TRUE(preview.ok()) << preview.error.value_or("");
    EXPECT_EQ(preview.text, R"({"source":")" + source.string()
                                + R"(","plugins":[{"name":"solo","description":"описание","version":"1.0","path":".",)"
                                  R"("commands":1,"agents":0,"skills":0,"hooks":0,"mcp":[],"installed":false,"remote":null}]})");
}

TEST_F(PluginInstallTest, AMarketplaceListsOnlySafeEntries)
{
    const fs::path source = sources / "market";
    fs::create_directories(source / "commands");  // components, but no manifest: a marketplace
    make_plugin(source / "p");
    make_plugin(sources / "outside-plugin");
    fs::create_symlink(sources / "outside-plugin", source / "link-out");
    const Json entries = Json::array({
        {{"name", "dot"}, {"source", "./p"}, {"description", "из записи"}},
        {{"name", "plain"}, {"source", "p"}},
        {{"name", "up"}, {"source", "../outside-plugin"}},
        {{"name", "linked"}, {"source", "link-out"}},
        {{"name", "ref"}, {"source", {{"source", "url"}, {"url", "https://h/r.git"}, {"ref", "--upload-pack=x"}}}},
        {{"name", "path"}, {"source", {{"source", "git-subdir"}, {"url", "https://h/r.git"}, {"path", "../x"}}}},
        {{"name", "http"}, {"source", {{"source", "url"}, {"url", "http://h/r.git"}}}},
        {{"name", "a b"}, {"source", {{"source", "url"}, {"url", "https://h/r.git"}}}},
        {{"name", "other"}, {"source", {{"source", "npm"}, {"package", "x"}}}},
        {{"name", "gh"}, {"description", "с GitHub"}, {"version", "2"},
         {"source", {{"source", "github"}, {"repo", "o/r"}, {"path", "plugins/p"}, {"ref", "v1"}}}},
    });
    test::write_file(source / ".claude-plugin" / "marketplace.json", Json{{"plugins", entries}}.dump());

    auto preview = app.invoke("plugin_preview", {{"source", source.string()}});
    ASSERT_TRUE(preview.ok()) << preview.error.value_or("");
    const Json& plugins = preview.result->at("plugins");
    ASSERT_EQ(plugins.size(), 3u) << plugins.dump();
    EXPECT_EQ(plugins[0]["name"], "dot");
    EXPECT_EQ(plugins[0]["path"], "./p");
    EXPECT_EQ(plugins[0]["description"], "из записи");
    EXPECT_EQ(plugins[1]["name"], "plain");
    EXPECT_EQ(plugins[1]["path"], "p");
    const std::string text = *preview.text;
    EXPECT_NE(text.find(R"({"name":"gh","description":"с GitHub","version":"2","path":)" + Json(github_remote_path).dump()
                        + R"(,"commands":0,"agents":0,"skills":0,"hooks":0,"mcp":[],"installed":false,)"
                          R"("remote":"github.com/o/r/plugins/p"})"),
              std::string::npos)
        << text;
}

TEST_F(PluginInstallTest, AGitSourceIsClonedOnceForPreviewAndInstall)
{
    auto preview = app.invoke("plugin_preview", {{"source", "https://example.invalid/r.git"}});
    ASSERT_TRUE(preview.ok()) << preview.error.value_or("");
    const fs::path clone = preview.result->at("source").get<std::string>();
    EXPECT_EQ(clone.parent_path(), store() / ".staging");
    EXPECT_EQ(clone.filename().string().size(), 16u);
    EXPECT_EQ(preview.result->at("plugins")[0]["name"], "cloned");
    EXPECT_EQ(git_calls(), std::vector<std::string>{"clone --depth 1 -- https://example.invalid/r.git " + clone.string()});
    EXPECT_EQ(test::read_file(bin / "log.env"), "GIT_TERMINAL_PROMPT=0\n");

    auto installed = app.invoke("plugin_install", {{"source", clone.string()}, {"path", "."}});
    ASSERT_TRUE(installed.ok()) << installed.error.value_or("");
    EXPECT_EQ(installed.result->at("name"), "cloned");
    EXPECT_EQ(installed.result->at("path"), (store() / "cloned").string());
    EXPECT_TRUE(fs::is_regular_file(store() / "cloned" / "commands" / "a.md"));
    EXPECT_EQ(git_calls().size(), 1u);
}

TEST_F(PluginInstallTest, ARemoteEntryIsClonedAtItsRef)
{
    const fs::path source = sources / "market";
    test::write_file(source / ".claude-plugin" / "marketplace.json",
                     R"({"plugins":[{"name":"gh","source":{"source":"github","repo":"o/r","path":"plugins/p","ref":"v1"}}]})");
    auto installed = app.invoke("plugin_install", {{"source", source.string()}, {"path", github_remote_path}});
    ASSERT_TRUE(installed.ok()) << installed.error.value_or("");
    ASSERT_EQ(git_calls().size(), 1u);
    const std::string prefix = "clone --depth 1 --branch v1 -- https://github.com/o/r.git " + (store() / ".staging").string() + "/";
    EXPECT_TRUE(git_calls()[0].starts_with(prefix)) << git_calls()[0];
    EXPECT_EQ(git_calls()[0].size(), prefix.size() + 16);
    EXPECT_TRUE(fs::is_regular_file(store() / "gh" / "commands" / "b.md"));
    EXPECT_FALSE(fs::exists(store() / "gh" / "commands" / "a.md"));

    for (const char* broken : {"missing", "escape"}) {
        SCOPED_TRACE(broken);
        test::ScopedEnv as(("FAKE_GIT_MODE"), std::string(broken));
        EXPECT_EQ(app.invoke("plugin_install", {{"source", source.string()}, {"path", github_remote_path}}).error,
                  "в github.com/o/r/plugins/p нет плагина");
    }
    EXPECT_EQ(app.invoke("plugin_install", {{"source", source.string()}, {"path", "remote:{}"}}).error,
              "плагин не найден в источнике");
}

TEST_F(PluginInstallTest, CloneFailures)
{
    {
        test::ScopedEnv as("FAKE_GIT_MODE", std::string("fail"));
        EXPECT_EQ(app.invoke("plugin_preview", {{"source", "https://h/missing.git"}}).error,
                  "не удалось скачать: fatal: repository 'x' not found");
    }
    {
        test::TempDir no_git;
        test::ScopedEnv without("PATH", no_git.path().string());
        EXPECT_EQ(app.invoke("plugin_preview", {{"source", "https://h/r.git"}}).error, "git не установлен");
    }
    test::ScopedEnv as("FAKE_GIT_MODE", std::string("sleep"));
    EXPECT_EQ(app.invoke("plugin_preview", {{"source", "https://h/slow.git"}}).error,
              "не удалось скачать: git не уложился в отведённое время");
    const std::string pid_text = test::read_file(bin / "log.pid");
    ASSERT_FALSE(pid_text.empty());
    const pid_t group = static_cast<pid_t>(std::stol(pid_text));
    // The whole group was killed: the shell and its sleep.
    bool gone = false;
    for (int attempt = 0; attempt < 500 && !gone; ++attempt) {
        gone = !group_has_live_process(group);
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
    // No clone folder is left behind by a failed fetch.
    EXPECT_TRUE(fs::is_empty(store() / ".staging"));
}

TEST_F(PluginInstallTest, OldClonesAreDeletedWithoutFollowingLinks)
{
    const fs::path staging = store() / ".staging";
    fs::create_directories(staging / "old" / "inner");
    fs::create_directories(staging / "young");
    make_plugin(sources / "keep");
    fs::create_symlink(sources / "keep", staging / "link");
    set_age(staging / "old", std::chrono::minutes(61));
    set_age(staging / "young", std::chrono::minutes(59));
    set_age(staging / "link", std::chrono::minutes(61));

    ASSERT_TRUE(app.invoke("plugin_preview", {{"source", "https://h/r.git"}}).ok());
    EXPECT_FALSE(fs::exists(staging / "old"));
    EXPECT_TRUE(fs::exists(staging / "young"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging / "link")));
    EXPECT_TRUE(fs::is_regular_file(sources / "keep" / "commands" / "hello.md"));
}

TEST_F(PluginInstallTest, ReinstallKeepsTheDisabledStateAndCopiesOnlyFilesAndFolders)
{
    const fs::path source = sources / "tool";
    make_plugin(source, "tool");
    ASSERT_TRUE(app.invoke("plugin_install", {{"source", source.string()}, {"path", "."}}).ok());
    ASSERT_TRUE(app.invoke("plugin_toggle", {{"name", "tool"}, {"enabled", false}}).ok());
    test::write_file(store() / "tool" / "stale.md", "old");

    test::write_file(source / ".git" / "HEAD", "ref");
    test::write_file(source / "skills" / "s" / ".git" / "config", "x");
    test::write_file(source / "skills" / "s" / "SKILL.md", "---\nname: s\n---\nx\n");
    ASSERT_EQ(::mkfifo((source / "fifo").c_str(), 0600), 0);
    fs::create_directory_symlink("/", source / "root");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (source / "sock").string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    auto installed = app.invoke("plugin_install", {{"source", source.string()}, {"path", "."}});
    ::close(sock);
    ASSERT_TRUE(installed.ok()) << installed.error.value_or("");
    EXPECT_EQ(installed.result->at("enabled"), false);
    EXPECT_EQ(installed.result->at("skills"), 1);
    const fs::path copy = store() / "tool";
    EXPECT_FALSE(fs::exists(copy / "stale.md"));
    EXPECT_TRUE(fs::is_regular_file(copy / "skills" / "s" / "SKILL.md"));
    for (const char* left_out : {".git", "skills/s/.git", "fifo", "root", "sock"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(copy / left_out))) << left_out;
    // No work folder is left in the store.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(store()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"tool"});
}

}  // namespace
}  // namespace kavra::ext

namespace kavra::ext {
namespace {

// Quoted for bash between single quotes.
std::string single_quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Answers a request by running `git http-backend` as CGI over the bare repositories of `root`.
test::ScriptedReply git_cgi(const test::RecordedRequest& request, const fs::path& root, const fs::path& scratch)
{
    static std::atomic<int> counter{0};
    const std::string id = std::to_string(counter++);
    const fs::path in = scratch / ("cgi-in-" + id);
    const fs::path out = scratch / ("cgi-out-" + id);
    test::write_file(in, request.body);
    const std::size_t query_at = request.target.find('?');
    const std::string path_info = request.target.substr(0, query_at);
    const std::string query = query_at == std::string::npos ? "" : request.target.substr(query_at + 1);
    std::string line = "GIT_PROJECT_ROOT=" + single_quoted(root.string()) + " GIT_HTTP_EXPORT_ALL=1"
        + " REQUEST_METHOD=" + single_quoted(request.method) + " PATH_INFO=" + single_quoted(path_info)
        + " QUERY_STRING=" + single_quoted(query) + " CONTENT_TYPE=" + single_quoted(request.header("content-type"))
        + " CONTENT_LENGTH=" + std::to_string(request.body.size())
        + " HTTP_CONTENT_ENCODING=" + single_quoted(request.header("content-encoding"))
        + " GIT_PROTOCOL=" + single_quoted(request.header("git-protocol")) + " git http-backend < "
        + single_quoted(in.string()) + " > " + single_quoted(out.string()) + " 2>/dev/null";
    test::run_program({"bash", "-c", line}, scratch);
    const std::string cgi = test::read_file(out);
    std::size_t split = cgi.find("\r\n\r\n");
    std::size_t body_at = split + 4;
    if (split == std::string::npos) {
        split = cgi.find("\n\n");
        body_at = split + 2;
    }
    test::ScriptedReply reply;
    if (split == std::string::npos)
        return test::ScriptedReply::text(500, "no CGI answer");
    std::size_t at = 0;
    while (at < split) {
        std::size_t end = cgi.find('\n', at);
        if (end == std::string::npos || end > split)
            end = split;
        std::string header = cgi.substr(at, end - at);
        if (!header.empty() && header.back() == '\r')
            header.pop_back();
        at = end + 1;
        const std::size_t colon = header.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string name = header.substr(0, colon);
        const std::string value(text::trim(std::string_view(header).substr(colon + 1)));
        if (name == "Status")
            reply.status = std::stoi(value);
        else
            reply.headers.emplace_back(name, value);
    }
    reply.chunks.push_back({cgi.substr(body_at), std::chrono::milliseconds(0)});
    return reply;
}

TEST(PluginGitSource, ARepositoryOverSmartHttpIsPreviewedAndInstalled)
{
    if (!test::have_program("git"))
        GTEST_SKIP() << "git is not installed";
    test::TempDir repos;
    test::TempDir scratch;
    const std::string setup = "set -e; cd " + single_quoted(repos.path().string())
        + "; git init -q work; cd work; mkdir -p .claude-plugin commands;"
          " printf '{\"name\":\"served\"}' > .claude-plugin/plugin.json; echo x > commands/a.md;"
          " git add -A; git -c user.email=t@example.invalid -c user.name=t commit -qm init;"
          " git clone -q --bare . ../p.git";
    ASSERT_EQ(test::run_program({"bash", "-c", setup}, scratch.path()).status, 0);
    test::ScriptedHttpServer server([&](const test::RecordedRequest& request, std::size_t) {
        return git_cgi(request, repos.path(), scratch.path());
    });
    test::AppHarness app;

    auto preview = app.invoke("plugin_preview", {{"source", server.base() + "/p.git"}});
    ASSERT_TRUE(preview.ok()) << preview.error.value_or("");
    const fs::path clone = preview.result->at("source").get<std::string>();
    EXPECT_EQ(clone.parent_path(), app.home() / "plugins" / ".staging");
    EXPECT_EQ(clone.filename().string().size(), 16u);
    EXPECT_EQ(preview.result->at("plugins")[0]["name"], "served");
    const std::size_t requests = server.requests().size();

    auto installed = app.invoke("plugin_install", {{"source", clone.string()}, {"path", "."}});
    ASSERT_TRUE(installed.ok()) << installed.error.value_or("");
    EXPECT_TRUE(fs::is_regular_file(app.home() / "plugins" / "served" / "commands" / "a.md"));
    EXPECT_FALSE(fs::exists(app.home() / "plugins" / "served" / ".git"));
    EXPECT_EQ(server.requests().size(), requests);

    auto missing = app.invoke("plugin_preview", {{"source", server.base() + "/none.git"}});
    ASSERT_TRUE(missing.error);
    EXPECT_TRUE(missing.error->starts_with("не удалось скачать: ")) << *missing.error;
    EXPECT_GT(missing.error->size(), std::string("не удалось скачать: ").size());
}

}  // namespace
}  // namespace kavra::ext
