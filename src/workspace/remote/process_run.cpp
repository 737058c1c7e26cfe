#include "workspace/remote/process_run.hpp"

namespace kavra::workspace {

boost::asio::awaitable<Result<ProcessOutput>> run_process(CommandLine line, std::optional<std::string> input,
                                                          std::optional<std::chrono::milliseconds> limit,
                                                          std::optional<std::filesystem::path> folder,
                                                          std::size_t output_cap_bytes)
{
    process::ProcessSpec spec;
    spec.program = std::move(line.program);
    spec.args = std::move(line.args);
    spec.cwd = std::move(folder);
    // Built apart from the co_await: g++ 12 may destroy owning arguments built inside one twice.
    auto run = process::run_captured(std::move(spec), std::move(input), limit, output_cap_bytes);
    co_return co_await std::move(run);
}

}  // namespace kavra::workspace
