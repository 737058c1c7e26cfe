#pragma once

#include <memory>
#include <string>

#include "core/result.hpp"

namespace kavra::platform {

// Hands an address to the system's default handler (browser, mail, phone). The caller has
// already decided that the address may leave the program; nothing goes through a shell.
// Both calls wait for desktop services (the session bus, a file manager, a launcher), each
// wait bounded by the desktop call limit: call them from a worker thread, never from the
// window's thread, whose loop must keep running meanwhile.
class Opener {
public:
    virtual ~Opener() = default;
    // Fails with the system's text when no handler takes the address.
    virtual Result<void> open_uri(const std::string& uri) = 0;
    // Shows a local file or folder (an absolute path) selected in the file manager; when no
    // file manager answers, opens its parent folder instead. Fails with the system's text, or
    // with "Не удалось показать файл в папке: файловый менеджер не ответил" when the file
    // manager was silent and the folder could not be opened either.
    virtual Result<void> reveal(const std::string& path) = 0;
};

std::unique_ptr<Opener> make_opener();  // linux/gio_opener.cpp

}  // namespace kavra::platform
