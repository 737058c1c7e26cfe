/*
 * Pins the text handling behind remote workspaces by comparing returned values. A URI is parsed
 * into a target and a normalised path, the target is then turned into a program and an argument
 * list, and the shell quoting tests cover the form values need inside an sh script. Paths and URIs
 * are treated as plain text, so the hosts and folders named here need not exist.
 */
#include <gtest/gtest.h>

#include "workspace/remote/remote_command.hpp"
#include "workspace/remote/remote_target.hpp"
#include "workspace/remote/shell_quote.hpp"

namespace kavra::workspace {
namespace {

TEST(RemoteUri, ParsesTargetsAndRefusesTheRest)
{
    // The fields after parses have defaults, so a refused row can stop at false; the loop skips
    // their comparison for such rows.
    struct Row {
        const char* name;
        const char* text;
        bool parses;
        RemoteKind kind = RemoteKind::ssh;
        const char* target_name = "";
        std::optional<std::string> user = std::nullopt;
        std::optional<std::uint16_t> port = std::nullopt;
        const char* path = "/";
    };
    // Ports run from 0 to 65535, and a leading plus is accepted. An address with several colons
    // and no brackets is all host, so fe80::1 yields no port. In "//a/./b/../c/" the empty and "."
    // parts vanish, ".." takes b away and the last slash goes, leaving /a/c. A leading dash is
    // refused in an ssh host, which ssh would read as an option, but allowed in an ssh user, which
    // is passed as the value of -l.
    const Row rows[] = {
        {"bare host", "ssh://host", true, RemoteKind::ssh, "host", {}, {}, "/"},
        {"trailing slash", "ssh://host/", true, RemoteKind::ssh, "host", {}, {}, "/"},
        {"path normalised", "ssh://host//a/./b/../c/", true, RemoteKind::ssh, "host", {}, {}, "/a/c"},
        {"upper-case scheme", "SSH://host/x", false},
        {"one slash", "ssh:/host/x", false},
        {"other scheme", "sftp://host/x", false},
        {"windows path", "C:\\work", false},
        {"empty ssh target", "ssh:///srv", false},
        {"empty docker target", "docker:///app", false},
        {"user and port", "ssh://user@host:22/x", true, RemoteKind::ssh, "host", "user", 22, "/x"},
        {"plus port", "ssh://host:+22/x", true, RemoteKind::ssh, "host", {}, 22, "/x"},
        {"port zero", "ssh://host:0/x", true, RemoteKind::ssh, "host", {}, 0, "/x"},
        {"port too large", "ssh://host:65536/x", false},
        {"negative port", "ssh://host:-1/x", false},
        {"empty port", "ssh://host:/x", false},
        {"port with letter", "ssh://host:2a/x", false},
        {"bracketed v6", "ssh://[::1]:2222/x", true, RemoteKind::ssh, "::1", {}, 2222, "/x"},
        {"bare v6", "ssh://fe80::1/x", true, RemoteKind::ssh, "fe80::1", {}, {}, "/x"},
        {"unclosed bracket", "ssh://[::1/x", false},
        {"text after bracket", "ssh://[::1]z/x", false},
        {"at inside user", "ssh://a@b@host/x", false},
        {"option injection", "ssh://-oProxyCommand=x/y", false},
        {"dash user", "ssh://-x@host/y", true, RemoteKind::ssh, "host", "-x", {}, "/y"},
        {"docker dash user", "docker://-x@web/y", false},
        {"docker user", "docker://root@web/app", true, RemoteKind::docker, "web", "root", {}, "/app"},
        {"docker empty user", "docker://@web/app", false},
        {"docker empty name", "docker://root@/app", false},
        {"wsl", "wsl://Ubuntu-22.04/home/u", true, RemoteKind::wsl, "Ubuntu-22.04", {}, {}, "/home/u"},
        {"inner blank", "ssh://ho st/x", false},
        {"cyrillic container", "docker://контейнер/x", true, RemoteKind::docker, "контейнер", {}, {}, "/x"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto parsed = parse_remote_uri(row.text);
        // A mismatch ends the whole test, so later rows are not tried; the trace above names the
        // row.
        ASSERT_EQ(parsed.has_value(), row.parses);
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->target.kind, row.kind);
        EXPECT_EQ(parsed->target.name, row.target_name);
        EXPECT_EQ(parsed->target.user, row.user);
        EXPECT_EQ(parsed->target.port, row.port);
        EXPECT_EQ(parsed->path, row.path);
    }
}

TEST(RemoteUri, AddressesAndUris)
{
    EXPECT_EQ(parse_remote_uri("ssh://[::1]:2222/x")->target.address(), "[::1]:2222");
    // Brackets are not part of the stored name: address() adds them for a v6 host even when the
    // URI had none.
    EXPECT_EQ(parse_remote_uri("ssh://fe80::1/x")->target.address(), "[fe80::1]");
    EXPECT_EQ(parse_remote_uri("docker://root@web/app")->target.address(), "root@web");
    EXPECT_EQ(parse_remote_uri("ssh://deploy@build:2222/srv/app")->to_uri(), "ssh://deploy@build:2222/srv/app");
    // The new path replaces the old one instead of being joined to it: src is cancelled by "..",
    // and /srv does not survive.
    EXPECT_EQ(parse_remote_uri("ssh://h/srv")->uri_with_path("src/../lib"), "ssh://h/lib");
    EXPECT_TRUE(parse_ssh_target("  host  ").has_value());
}

TEST(RemotePaths, NormaliseAndContain)
{
    EXPECT_EQ(normalize_posix_path(""), "/");
    EXPECT_EQ(normalize_posix_path("."), "/");
    EXPECT_EQ(normalize_posix_path("/.."), "/");
    EXPECT_EQ(normalize_posix_path("/etc//a/./b"), "/etc/a/b");
    // A backslash is an ordinary character in a POSIX name and "~" is not expanded here; a
    // relative input only gains the leading slash.
    EXPECT_EQ(normalize_posix_path("a\\b/~/c"), "/a\\b/~/c");
    EXPECT_TRUE(is_within_remote_root("/srv/app", "/srv/app/../app/x"));
    // A bare prefix comparison would accept this one: the match has to end at a path component.
    EXPECT_FALSE(is_within_remote_root("/srv/app", "/srv/app2"));
    EXPECT_TRUE(is_within_remote_root("/srv/app", "/srv/app"));
    EXPECT_TRUE(is_within_remote_root("/", "/anything"));
}

TEST(ShellQuote, QuotesEveryValue)
{
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped quote is
    // added, and the quote is opened again.
    EXPECT_EQ(sh_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(sh_quote(""), "''");
    EXPECT_EQ(sh_quote("a\nb"), "'a\nb'");
    // The far shell must expand the home folder, and it would leave a quoted "~" as it is; hence
    // $HOME in double quotes, with the rest of the path in single quotes.
    EXPECT_EQ(sh_path("~"), "\"$HOME\"");
    EXPECT_EQ(sh_path("   "), "\"$HOME\"");
    EXPECT_EQ(sh_path(" /srv/app "), "'/srv/app'");
    EXPECT_EQ(sh_path("~/a'b"), "\"$HOME\"/'a'\\''b'");
    EXPECT_EQ(sh_path("~/"), "\"$HOME\"/''");
    EXPECT_EQ(sh_path("~user/x"), "'~user/x'");
    // The limit counts characters, not bytes: each of these letters takes two bytes in UTF-8. The
    // ellipsis comes on top of the four kept.
    EXPECT_EQ(shorten_text("абвгдежзик", 4), "абвг…");
    EXPECT_EQ(shorten_text("абвг", 4), "абвг");
}

TEST(RemoteCommandLine, BuildsEachKind)
{
    RemoteTools tools;
    RemoteTarget ssh{RemoteKind::ssh, "build", "deploy", 2222};
    auto line = remote_command(tools, ssh, "uname -a", false, false);
    // ssh hands its command to the login shell as one string, so the script is quoted once more
    // within a single argument. docker and wsl, below, take the script as an argument of its own,
    // unquoted.
    std::vector<std::string> expected = {"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o", "ServerAliveInterval=15",
                                         "-o", "ServerAliveCountMax=3", "-o", "StrictHostKeyChecking=accept-new", "-o",
                                         "LogLevel=ERROR", "-p", "2222", "-l", "deploy", "-T", "build",
                                         "sh -c 'uname -a'"};
    EXPECT_EQ(line.program, "ssh");
    EXPECT_EQ(line.args, expected);

    auto terminal = remote_command(tools, ssh, "ls", true, true);
    // Batch mode forbids ssh to prompt, which would defeat a terminal where a user can answer. The
    // doubled -tt asks for a terminal even when ssh's own input is not one.
    EXPECT_EQ(std::count(terminal.args.begin(), terminal.args.end(), "BatchMode=yes"), 0);
    EXPECT_EQ(std::count(terminal.args.begin(), terminal.args.end(), "-tt"), 1);

    RemoteTarget docker{RemoteKind::docker, "web", "root", std::nullopt};
    auto d = remote_command(tools, docker, "ls", true, true);
    EXPECT_EQ(d.args, (std::vector<std::string>{"exec", "-i", "-t", "-u", "root", "web", "sh", "-c", "ls"}));
    RemoteTarget wsl{RemoteKind::wsl, "Ubuntu", std::nullopt, std::nullopt};
    auto w = remote_command(tools, wsl, "ls", false, false);
    EXPECT_EQ(w.args, (std::vector<std::string>{"-d", "Ubuntu", "--exec", "sh", "-c", "ls"}));
}

}  // namespace
}  // namespace kavra::workspace
