#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kavra {
class Runtime;
}

namespace kavra::site {

// Bytes that a coroutine receives piece by piece (a download), written to a file by blocking
// jobs on the runtime's blocking pool, so no runtime thread waits on the disk. Pieces are
// gathered to `batch_bytes`; a full batch is written, and awaited, before the next piece is
// taken, so at most one batch is held and a download waits (its transfer paused) while the
// disk is behind. One coroutine at a time; the object must outlive every await of it.
class PooledFileWrites {
public:
    // Writes one batch; runs on the blocking pool, one call at a time.
    using Write = std::function<Result<void>(std::string_view batch)>;

    static constexpr std::size_t default_batch_bytes = std::size_t{1} << 20;

    PooledFileWrites(Runtime& runtime, Write write, std::size_t batch_bytes = default_batch_bytes);

    boost::asio::awaitable<Result<void>> append(std::string_view piece);
    // Writes what is gathered, if anything.
    boost::asio::awaitable<Result<void>> flush();

private:
    Runtime& runtime_;
    Write write_;
    std::size_t batch_bytes_;
    std::string batch_;
};

}  // namespace kavra::site
