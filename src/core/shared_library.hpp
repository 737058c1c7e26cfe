#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

// A system library that the program opens when it first needs it rather than at load time.
// Each library the program links is mapped and relocated before `main` runs, together with
// everything it depends on; the PDF reader and the tray indicator are not needed to put the
// first window on screen, so their owners open them here on first use.
namespace kavra {

class SharedLibrary {
public:
    // Opens the library by its soname. The library stays loaded until the process ends (its
    // static objects and thread-local data may still be in use when an owner goes away).
    // Fails with "не удалось загрузить библиотеку {soname} — установите пакет {package}";
    // the loader's own reason goes into the detail. In test builds KAVRA_MISSING_LIBRARY names
    // a soname that is refused as if it were not installed.
    static Result<SharedLibrary> open(std::string_view soname, std::string_view package);

    // The address of the exported symbol `name`, or an error naming the library and symbol
    // (an installed library of another version than the one we were built against).
    Result<void*> symbol(const char* name) const;

    template <class Function>
    Result<Function*> function(const char* name) const
    {
        auto found = symbol(name);
        if (!found)
            return std::move(found).error();
        return reinterpret_cast<Function*>(*found);
    }

    // Fills one slot of a table of the library's functions: the first symbol missing is kept in
    // `failed` and the slots after it are left alone, so a table is filled with one call a slot
    // and checked once at its end.
    template <class Function>
    void take(Function*& slot, const char* name, std::optional<Error>& failed) const
    {
        if (failed)
            return;
        auto found = function<Function>(name);
        if (!found)
            failed = std::move(found).error();
        else
            slot = *found;
    }

    const std::string& soname() const { return soname_; }

private:
    SharedLibrary(void* handle, std::string soname, std::string package)
        : handle_(handle)
        , soname_(std::move(soname))
        , package_(std::move(package))
    {
    }

    void* handle_ = nullptr;
    std::string soname_;
    std::string package_;
};

}  // namespace kavra
