#include "core/shared_library.hpp"

#include <dlfcn.h>

#include <cstdlib>

#include "core/test_switches.hpp"

namespace kavra {

namespace {

std::string load_failure_text(std::string_view soname, std::string_view package)
{
    return "не удалось загрузить библиотеку " + std::string(soname) + " — установите пакет " + std::string(package);
}

bool refused_by_test(std::string_view soname)
{
    if (!test_switches_on())
        return false;
    const char* missing = std::getenv("KAVRA_MISSING_LIBRARY");
    return missing && soname == missing;
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(std::string_view soname, std::string_view package)
{
    if (refused_by_test(soname))
        return Error(ErrorCode::not_found, load_failure_text(soname, package), "refused by KAVRA_MISSING_LIBRARY");
    const std::string name(soname);
    // RTLD_NOW: a library whose symbols do not resolve fails here, once, not in the middle of a
    // call. RTLD_LOCAL keeps its symbols out of the lookups of everything loaded after it.
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return Error(ErrorCode::not_found, load_failure_text(soname, package), why ? why : "dlopen failed");
    }
    return SharedLibrary(handle, name, std::string(package));
}

Result<void*> SharedLibrary::symbol(const char* name) const
{
    ::dlerror();
    void* address = ::dlsym(handle_, name);
    if (!address)
        return Error(ErrorCode::not_found, load_failure_text(soname_, package_) + " подходящей версии",
                     std::string("missing symbol ") + name);
    return address;
}

}  // namespace kavra
