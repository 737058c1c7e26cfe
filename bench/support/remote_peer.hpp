// What the remote runner benchmarks share: a loopback sshd, running `run_remote` to its end on
// this thread, and the same ssh command line written out for a bash peer that times itself.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "core/shell_quote.hpp"
#include "support/remote/test_sshd.hpp"
#include "workspace/remote/remote_command.hpp"
#include "workspace/remote/remote_run.hpp"

namespace kavra::bench {

// The test sshd; without one no figure means anything, so the benchmark stops with the reason.
inline std::unique_ptr<test::TestSshd> start_sshd_or_exit()
{
    std::string why;
    auto sshd = test::TestSshd::start("", why);
    if (!sshd) {
        std::fprintf(stderr, "no test sshd: %s\n", why.c_str());
        std::exit(1);
    }
    return sshd;
}

// One `run_remote` driven to its end on a fresh io_context of this thread: nothing else runs
// beside it, as in a bash loop.
inline workspace::RemoteOutput run_remote_now(const workspace::RemoteTools& tools,
                                              const workspace::RemoteTarget& target, const std::string& command,
                                              std::optional<std::string> input, std::size_t output_cap_bytes)
{
    boost::asio::io_context io;
    std::optional<Result<workspace::RemoteOutput>> done;
    // Boxed: co_spawn wants a result it can make empty, which a Result cannot be.
    auto boxed = [&]() -> boost::asio::awaitable<void> {
        done.emplace(co_await workspace::run_remote(tools, target, command, std::move(input), std::nullopt,
                                                    output_cap_bytes));
    };
    boost::asio::co_spawn(io, boxed(), [](std::exception_ptr failure) {
        if (failure)
            std::rethrow_exception(failure);
    });
    io.run();
    if (!done || !*done || (*done)->status != 0) {
        std::fprintf(stderr, "run_remote failed: %s\n",
                     done && !*done ? done->error().message.c_str()
                                    : (done ? (*done)->stderr_text.c_str() : "no answer"));
        std::exit(1);
    }
    return std::move(**done);
}

// The ssh command line `run_remote` starts for `command`, quoted for bash word by word.
inline std::string quoted_ssh_line(const workspace::RemoteTools& tools, const workspace::RemoteTarget& target,
                                   const std::string& command)
{
    const auto line = workspace::remote_command(tools, target, workspace::with_start_marker(command), false, false);
    std::string out = sh_quote(line.program);
    for (const auto& arg : line.args)
        out += " " + sh_quote(arg);
    return out;
}

// Runs `body` in bash and gives the wall seconds bash itself measured around it, so bash's own
// start is not counted against the peer.
inline double bash_timed_seconds(const std::string& body)
{
    const std::string script = "export LC_ALL=C; start=$EPOCHREALTIME; " + body
        + "\nend=$EPOCHREALTIME; printf '%s %s\\n' \"$start\" \"$end\"";
    const std::string command = "bash -c " + sh_quote(script);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        std::exit(1);
    double start = 0;
    double end = 0;
    const bool read = std::fscanf(pipe, "%lf %lf", &start, &end) == 2;
    const int status = ::pclose(pipe);
    if (!read || status != 0) {
        std::fprintf(stderr, "bash peer failed (status %d)\n", status);
        std::exit(1);
    }
    return end - start;
}

}  // namespace kavra::bench
