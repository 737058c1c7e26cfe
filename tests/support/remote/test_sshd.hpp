#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "support/temp_dir.hpp"
#include "workspace/remote/remote_command.hpp"
#include "workspace/remote/remote_target.hpp"

namespace kavra::workspace {
// Test names and failure lines show a target kind by its name.
inline void PrintTo(RemoteKind kind, std::ostream* out)
{
    *out << (kind == RemoteKind::ssh ? "ssh" : kind == RemoteKind::docker ? "docker" : "wsl");
}
}  // namespace kavra::workspace

// A real sshd of this machine's OpenSSH on 127.0.0.1, with key login for the current user and
// everything (keys, configuration, known hosts, its log) in a temporary folder. Its logins get a
// home folder of their own there (HOME, and the folder they start in), so the far shell reads
// that folder's login scripts and never the machine user's, whatever those start or wait on.
namespace kavra::test {

class TestSshd {
public:
    // Starts one on a free port and waits (bounded) until it accepts connections. `extra` is
    // appended to its configuration. Null when /usr/sbin/sshd is missing or does not come up
    // (the reason goes to `why`).
    static std::unique_ptr<TestSshd> start(const std::string& extra, std::string& why);
    ~TestSshd();
    TestSshd(const TestSshd&) = delete;
    TestSshd& operator=(const TestSshd&) = delete;

    int port() const { return port_; }
    const std::string& user() const { return user_; }
    const std::filesystem::path& folder() const { return dir_.path(); }
    // The home folder of its logins: their HOME, holding the only login scripts they read.
    std::filesystem::path home() const { return dir_ / "home"; }
    // The client configuration (-F) that logs in with the authorised key.
    const std::filesystem::path& client_config() const { return client_config_; }
    // A client configuration with a key the server does not know.
    std::filesystem::path wrong_key_config() const { return dir_ / "client_wrong"; }
    // The client's known-hosts file.
    std::filesystem::path known_hosts() const { return dir_ / "known_hosts"; }
    // A public key that is not this server's, in known-hosts form ("ssh-ed25519 AAAA…").
    std::string foreign_host_key() const;

    // The tools with this server's client configuration and the docker and wsl.exe fakes.
    workspace::RemoteTools tools() const;
    workspace::RemoteTarget target() const;

private:
    TestSshd() = default;

    TempDir dir_;
    std::filesystem::path client_config_;
    std::string user_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// The fakes of docker and wsl.exe.
std::filesystem::path fake_docker_path();
std::filesystem::path fake_wsl_path();

// The sshd shared by the tests of one program, started on first use with no extra
// configuration and stopped at exit; null (with the reason in `why`) when it cannot run.
TestSshd* shared_sshd(std::string& why);

}  // namespace kavra::test
