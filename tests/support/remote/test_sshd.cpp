/*
 * Runs a private sshd for tests that need a real SSH login, and builds the tool set and target
 * that reach it. Starting it makes the keys, writes the server and client configurations into the
 * object's temporary folder, spawns sshd in the foreground and polls its port until a connection
 * succeeds. The port, user and client configuration settled on the way are what the target and
 * tools later hand out. The object owns the child process: its destructor stops and reaps it, and
 * a failed start returns null with the reason, including the log where there is one.
 */
#include "support/remote/test_sshd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace kavra::test {

namespace {

// Runs a program to its end with its output in `log`; its exit status, -1 when it could not run.
int run_to_end(const std::vector<std::string>& argv, const std::filesystem::path& log)
{
    std::vector<char*> args;
    // The pointers refer to the strings inside `argv`, which outlive the spawn; the null entry
    // added after the loop marks the end of the array for posix_spawnp.
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Runs after descriptor 1 has been opened on the log, since file actions apply in order; the
    // other way round, errors would go to the old standard output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed)
        return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Binding to port 0 lets the kernel pick an unused port, which getsockname then reads back. The
// socket is closed before returning so that sshd can bind the number; 0 means that a call failed.
int free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool accepts(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// sshd without PAM refuses an account whose password field begins with "!", even for a key.
bool account_locked(const std::string& user)
{
    // For user "bob" the line must begin with "bob:", so "bobby:" does not match, and the
    // character at index 4 is the first of the password field. A file that cannot be read yields
    // no lines and so false.
    std::ifstream shadow("/etc/shadow");
    std::string line;
    while (std::getline(shadow, line))
        if (line.rfind(user + ":", 0) == 0)
            return line.size() > user.size() + 1 && line[user.size() + 1] == '!';
    return false;
}

}  // namespace

std::filesystem::path fake_docker_path()
{
    return std::filesystem::path(KAVRA_TEST_SOURCE_DIR) / "support" / "remote" / "docker";
}

std::filesystem::path fake_wsl_path()
{
    return std::filesystem::path(KAVRA_TEST_SOURCE_DIR) / "support" / "remote" / "wsl.exe";
}

std::unique_ptr<TestSshd> TestSshd::start(const std::string& extra, std::string& why)
{
    if (::access("/usr/sbin/sshd", X_OK) != 0) {
        why = "no /usr/sbin/sshd (package openssh-server)";
        return nullptr;
    }
    std::unique_ptr<TestSshd> sshd(new TestSshd());
    const auto& dir = sshd->dir_.path();
    const auto log = dir / "keygen.log";
    // `host_key` is the server's own, and `host_key_other` supplies the public key that
    // foreign_host_key() returns. `id` is the login key authorised below, while `id_wrong` is
    // never added to authorized_keys, so its logins are refused.
    for (const char* name : {"host_key", "host_key_other", "id", "id_wrong"})
        if (run_to_end({"ssh-keygen", "-t", "ed25519", "-N", "", "-q", "-f", (dir / name).string()}, log) != 0) {
            why = "ssh-keygen failed: " + read_file(log);
            return nullptr;
        }
    std::filesystem::copy_file(dir / "id.pub", dir / "authorized_keys");
    std::filesystem::create_directories("/run/sshd");
    if (const passwd* entry = ::getpwuid(::getuid()))
        sshd->user_ = entry->pw_name;
    sshd->port_ = free_port();
    // The logins' own home. sshd sets HOME from the password entry and applies SetEnv after it,
    // so HOME points here: the bash that runs a command reads this folder's .bashrc, a login
    // shell this folder's .profile, and none of the machine user's scripts run (nor its
    // ~/.ssh/rc: PermitUserRC). sshd starts a login in the password entry's home; the .bashrc
    // moves it into this one, as a real login starts in its home.
    std::filesystem::create_directories(sshd->home());
    write_file(sshd->home() / ".bashrc", "cd \"$HOME\"\n");
    std::ostringstream config;
    // sshd keeps the first value it reads for most keywords, so `extra`, coming last, can add
    // settings but seldom replace the ones here. StrictModes is off because the key file lives in
    // a temporary folder, not in the user's home.
    config << "ListenAddress 127.0.0.1\nPort " << sshd->port_ << "\nHostKey " << (dir / "host_key").string()
           << "\nAuthorizedKeysFile " << (dir / "authorized_keys").string()
           << "\nStrictModes no\nUsePAM " << (account_locked(sshd->user_) ? "yes" : "no")
           << "\nPermitRootLogin prohibit-password\nPasswordAuthentication no\nPidFile none\nPermitUserRC no"
           << "\nSetEnv HOME=" << sshd->home().string() << "\n"
           << extra << "\n";
    write_file(dir / "sshd_config", config.str());
    // IdentitiesOnly keeps keys from a running ssh-agent out of the login; without it the
    // wrong-key configuration might get in with one of them. The global known-hosts file is
    // blanked so that host checks depend on this folder alone.
    const auto client = [&](const char* key) {
        return "Host *\n  IdentityFile " + (dir / key).string() + "\n  IdentitiesOnly yes\n  UserKnownHostsFile "
            + (dir / "known_hosts").string() + "\n  GlobalKnownHostsFile /dev/null\n";
    };
    sshd->client_config_ = dir / "client";
    write_file(sshd->client_config_, client("id"));
    write_file(dir / "client_wrong", client("id_wrong"));

    const std::string program = "/usr/sbin/sshd";
    const std::string config_path = (dir / "sshd_config").string();
    // -D keeps sshd from detaching, so the spawned pid stays that of the listener, to be signalled
    // and reaped later. -e sends its log to standard error, which lands in sshd.log.
    std::vector<char*> args{const_cast<char*>(program.c_str()), const_cast<char*>("-D"), const_cast<char*>("-e"),
                            const_cast<char*>("-f"), const_cast<char*>(config_path.c_str()), nullptr};
    const std::string server_log = (dir / "sshd.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, server_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int failed = posix_spawn(&sshd->pid_, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed) {
        why = "sshd did not start";
        // The pid is unspecified after a failed spawn; -1 keeps the destructor from signalling it.
        sshd->pid_ = -1;
        return nullptr;
    }
    // 200 tries with 25 ms between them give sshd about 5 seconds to come up.
    for (int i = 0; i < 200; ++i) {
        if (accepts(sshd->port_))
            return sshd;
        int status = 0;
        if (::waitpid(sshd->pid_, &status, WNOHANG) == sshd->pid_) {
            // This waitpid has already reaped the child, so its pid may be reused; clearing it
            // stops the destructor from signalling another process.
            sshd->pid_ = -1;
            why = "sshd ended: " + read_file(server_log);
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // The log is read before the return destroys the object, which still holds the pid and so
    // terminates sshd.
    why = "sshd does not accept connections: " + read_file(server_log);
    return nullptr;
}

TestSshd::~TestSshd()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // Waiting here, before the members are destroyed, means sshd has ended by the time its
        // temporary folder goes.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::string TestSshd::foreign_host_key() const
{
    std::string key = read_file(dir_ / "host_key_other.pub");
    // "ssh-ed25519 AAAA… comment": the comment is not part of a known-hosts entry.
    const auto second_blank = key.find(' ', key.find(' ') + 1);
    // In "ssh-ed25519 AAAA me@host" the blanks are at 11 and 16, so the first 16 characters are
    // kept.
    return key.substr(0, second_blank);
}

workspace::RemoteTools TestSshd::tools() const
{
    workspace::RemoteTools tools;
    tools.ssh = "ssh";
    tools.docker = fake_docker_path().string();
    tools.wsl = fake_wsl_path().string();
    tools.config_file = client_config_.string();
    return tools;
}

workspace::RemoteTarget TestSshd::target() const
{
    workspace::RemoteTarget target;
    target.kind = workspace::RemoteKind::ssh;
    target.name = "127.0.0.1";
    target.user = user_;
    target.port = static_cast<std::uint16_t>(port_);
    return target;
}

TestSshd* shared_sshd(std::string& why)
{
    // Both statics are set once, so a failed start is not tried again and later calls report the
    // same reason.
    static std::string reason;
    static const std::unique_ptr<TestSshd> sshd = TestSshd::start("", reason);
    why = reason;
    return sshd.get();
}

}  // namespace kavra::test
