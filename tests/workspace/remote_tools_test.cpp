/*
 * Checks how the state of the local machine shapes a remote call, and how the bytes that come back
 * are turned into text. The tests build folders and files with chosen modes, or replace PATH and
 * HOME for a scope, and then look at the located tools or the command line. The decoding tests
 * feed raw bytes straight to the functions.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "workspace/remote/remote_run.hpp"
#include "workspace/ssh_tools.hpp"

namespace kavra::workspace {
namespace {

RemoteTarget ssh_target()
{
    return RemoteTarget{RemoteKind::ssh, "build", std::string("deploy"), std::uint16_t{2222}};
}

TEST(RemoteTools, ControlAndConfigOptionsComeBeforeThePort)
{
    // The mode is set explicitly because the sharing options appear only for a private folder.
    test::TempDir control;
    ::chmod(control.path().c_str(), 0700);
    RemoteTools tools;
    tools.control_dir = control.path().string();
    // Nothing here creates this file; its path is expected on the line all the same.
    tools.config_file = "/tmp/cfg";
    const CommandLine line = remote_command(tools, ssh_target(), "true", false, false);
    // ssh replaces %C with a hash of the connection's parameters, so one folder can hold sockets
    // for several targets under names of fixed length. ssh keeps the first value it obtains for an
    // option and reads the command line first, so these settings win over those in the -F file.
    const std::vector<std::string> expected{
        "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o", "ServerAliveInterval=15", "-o",
        "ServerAliveCountMax=3", "-o", "StrictHostKeyChecking=accept-new", "-o", "LogLevel=ERROR", "-o",
        "ControlMaster=auto", "-o", "ControlPersist=120", "-o", "ControlPath=" + control.path().string() + "/%C",
        "-F", "/tmp/cfg", "-p", "2222", "-l", "deploy", "-T", "build", "sh -c 'true'"};
    EXPECT_EQ(line.program, "ssh");
    EXPECT_EQ(line.args, expected);
    // The blocking and asynchronous descriptions are the same line without a terminal.
    const auto spec = remote_blocking_command(tools, ssh_target(), "true");
    EXPECT_EQ(spec.args, expected);
    EXPECT_EQ(remote_async_command(tools, ssh_target(), "true").args, expected);
}

// ssh cannot bind a socket in a folder that is gone or no longer private to us: such a folder
// is left out and the call connects on its own.
TEST(RemoteTools, AControlFolderThatIsNotPrivateIsLeftOut)
{
    test::TempDir dir;
    std::filesystem::create_directories(dir / "open");
    ::chmod((dir / "open").c_str(), 0755);
    std::filesystem::create_directories(dir / "real");
    ::chmod((dir / "real").c_str(), 0700);
    // The link leads to a folder that would pass by itself, so the check has to look at the entry
    // and not follow it.
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    for (const char* name : {"missing", "open", "link"}) {
        SCOPED_TRACE(name);
        RemoteTools tools;
        tools.control_dir = (dir / name).string();
        const auto args = remote_command(tools, ssh_target(), "true", false, false).args;
        // This one option stands for the whole sharing group.
        EXPECT_EQ(std::find(args.begin(), args.end(), "ControlMaster=auto"), args.end());
    }
}

TEST(RemoteTools, DockerIsTheFirstExecutableFileOnPath)
{
    test::TempDir dir;
    const auto folder = [&](const char* name) {
        std::filesystem::create_directories(dir / name);
        return (dir / name).string();
    };
    // A directory named docker, then a file that cannot be run, then the real one.
    std::filesystem::create_directories(dir / "a" / "docker");
    folder("a");
    test::write_file(dir / "b" / "docker", "#!/bin/sh\n");
    ::chmod((dir / "b" / "docker").c_str(), 0644);
    test::write_file(dir / "c" / "docker", "#!/bin/sh\n");
    ::chmod((dir / "c" / "docker").c_str(), 0755);
    // A second runnable file, later in the list, shows that the search stops at the first match.
    test::write_file(dir / "d" / "docker", "#!/bin/sh\n");
    ::chmod((dir / "d" / "docker").c_str(), 0755);
    // The double colon makes an empty entry, which the search has to get past to reach c.
    test::ScopedEnv path("PATH", folder("a") + ":" + folder("b") + "::" + folder("c") + ":" + folder("d"));
    test::ScopedEnv home("HOME", dir.path().string());
    const RemoteTools tools = locate_remote_tools();
    EXPECT_EQ(tools.docker, (dir / "c" / "docker").string());
    EXPECT_EQ(tools.ssh, "ssh");
    EXPECT_EQ(tools.wsl, "wsl.exe");
    EXPECT_FALSE(tools.control_dir);
    EXPECT_FALSE(tools.config_file);
}

TEST(RemoteTools, DockerFromHomeFoldersThenBareName)
{
    test::TempDir dir;
    test::ScopedEnv path("PATH", (dir / "none").string());
    test::ScopedEnv home("HOME", dir.path().string());
    // A docker installed on the test machine may be found there, so the bare name is expected only
    // without it.
    if (!std::filesystem::exists("/usr/local/bin/docker")) {
        EXPECT_EQ(locate_remote_tools().docker, "docker");
    }
    test::write_file(dir / ".orbstack" / "bin" / "docker", "#!/bin/sh\n");
    ::chmod((dir / ".orbstack" / "bin" / "docker").c_str(), 0755);
    // This holds with or without /usr/local/bin/docker, so the copy under HOME has to win over
    // that one.
    EXPECT_EQ(locate_remote_tools().docker, (dir / ".orbstack" / "bin" / "docker").string());
}

TEST(RemoteTools, RootThatIsNotUtf8IsNeverRemote)
{
    // The length covers twelve ASCII characters and one 0xFF, a byte that never occurs in UTF-8.
    EXPECT_FALSE(parse_remote_root(std::filesystem::path(std::string("ssh://host/a\xFF", 13))));
    auto ok = parse_remote_root(std::filesystem::path("ssh://host/a/../b"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->path, "/b");
    EXPECT_FALSE(parse_remote_root(std::filesystem::path("/home/u/project")));
}

TEST(RemoteTools, DecodesProcessOutput)
{
    // Lengths are given because the literals contain zero bytes. Without a byte-order mark, a zero
    // in every second byte marks the text as UTF-16; three bytes cannot be whole UTF-16 units, so
    // that input stays as it is, zero included.
    EXPECT_EQ(decode_process_output(std::string("h\0i\0", 4)), "hi");
    EXPECT_EQ(decode_process_output(std::string("\xFF\xFEh\0", 4)), "h");
    EXPECT_EQ(decode_process_output(std::string("h\0i", 3)), std::string("h\0i", 3));
    EXPECT_EQ(decode_process_output("hello!"), "hello!");
    EXPECT_EQ(decode_process_output("x"), "x");
    // After a byte-order mark: an unpaired surrogate, and a pair.
    EXPECT_EQ(decode_process_output(std::string("\xFF\xFE\x00\xD8h\0", 6)), "\xEF\xBF\xBDh");
    // Little-endian units D83D and DE00 combine to 0x10000 + (0x3D << 10) + 0x200 = U+1F600, four
    // bytes in UTF-8.
    EXPECT_EQ(decode_process_output(std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6)), "\xF0\x9F\x98\x80");
    // Away from the start these bytes are no mark, and each is replaced by its own U+FFFD.
    EXPECT_EQ(decode_process_output("ab\xFF\xFE"), "ab\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(RemoteTools, WslFailureTextIsDecodedOnlyForItsOwnStatus)
{
    // Eleven characters of two bytes each, the closing CR and LF included; the decoded message
    // below loses that line ending.
    const std::string utf16 = std::string("n\0o\0 \0d\0i\0s\0t\0r\0o\0\r\0\n\0", 22);
    // With status 255 from wsl, the text found in the standard output becomes the error text.
    RemoteOutput failed{utf16, "", 255};
    remote_failure_text(RemoteKind::wsl, failed);
    EXPECT_EQ(failed.stderr_text, "no distro");
    // Any other status is taken as the command's own, so its error text must stay untouched.
    RemoteOutput command{utf16, "err", 1};
    remote_failure_text(RemoteKind::wsl, command);
    EXPECT_EQ(command.stderr_text, "err");
    RemoteOutput ssh{utf16, "err", 255};
    remote_failure_text(RemoteKind::ssh, ssh);
    EXPECT_EQ(ssh.stderr_text, "err");
}

TEST(RemoteTools, StartTextIsDroppedThroughTheMarkerLine)
{
    struct Row {
        const char* name;
        std::string in;
        std::string out;
    };
    // The marker is looked for only near the start: after 65536 other bytes it counts as body, and
    // the text is kept whole.
    const std::string window(64 * 1024, 'x');
    // The marker counts only as a full line. Everything after its newline is kept byte for byte,
    // even a second marker or bytes that are not UTF-8.
    const Row rows[] = {
        {"marker first", "__KAVRA_OUT__\nbody", "body"},
        {"a login's banner", "Welcome!\n__KAVRA_OUT__\n\xFF\xFE\x01", "\xFF\xFE\x01"},
        {"only the first marker", "__KAVRA_OUT__\n__KAVRA_OUT__\n", "__KAVRA_OUT__\n"},
        {"no marker: kept whole", "plain\n", "plain\n"},
        {"not at a line start", "x__KAVRA_OUT__\nbody", "x__KAVRA_OUT__\nbody"},
        {"past the window", window + "\n__KAVRA_OUT__\nbody", window + "\n__KAVRA_OUT__\nbody"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(drop_start_text(row.in), row.out) << row.name;
    // The marker is printed just before the command runs, so whatever the login wrote comes ahead
    // of it.
    EXPECT_EQ(with_start_marker("ls"), "printf '%s\\n' __KAVRA_OUT__\nls");
}

TEST(RemoteTools, BlockingRunnerBeforeSetUp)
{
    // The threadsafe style runs the program anew for the statement, so tools stored earlier in
    // this process are not inherited as they would be by a plain fork. The child exits with 0
    // either way; only the text on stderr tells a refusal from a run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh copy of this program, which never stored the tools.
    EXPECT_EXIT(
        {
            auto out = run_remote_blocking(RemoteTarget{RemoteKind::docker, "web", {}, {}}, "true");
            std::fprintf(stderr, "%s", out ? "ran" : out.error().message.c_str());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "подключение к серверам не готово");
}

}  // namespace
}  // namespace kavra::workspace
