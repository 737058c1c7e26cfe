/*
 * Fills a buffer with random bytes by looping over short reads, first from the system call and
 * then from the device file. Both loops share one count, so the second continues where the first
 * stopped.
 */
#include "core/random_bytes.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_descriptor.hpp"

namespace kavra {

bool fill_random(unsigned char* buffer, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::getrandom(buffer + got, size - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got == size)
        return true;
    // Kernels without getrandom(2): the same source through the device file.
    FileDescriptor fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    while (got < size) {
        ssize_t n = ::read(fd.get(), buffer + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means end of file; without this exit the loop would spin forever.
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace kavra
