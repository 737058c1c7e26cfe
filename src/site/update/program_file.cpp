/*
 * Compares a package's ELF header with that of the running executable, and swaps the program file
 * for the package. The two public functions do not call each other: `replace_program` writes
 * whatever it is given, so the check has to come first.
 */
#include "site/update/program_file.hpp"

#include <elf.h>

#include <array>
#include <cstring>
#include <fstream>
#include <optional>

#include "core/atomic_file.hpp"

namespace kavra::site::update {

namespace {

// What must agree between two ELF headers for one to run where the other does: class, byte
// order and machine. None when `header` is no ELF header.
struct ElfIdentity {
    unsigned char elf_class = 0;
    unsigned char byte_order = 0;
    std::uint16_t machine = 0;

    bool operator==(const ElfIdentity&) const = default;
};

// Bytes 18 and 19 are joined in the header's own byte order, so 3E 00 in a little-endian file and
// 00 3E in a big-endian one both give 62. An unknown class or order gives none.
std::optional<ElfIdentity> elf_identity(std::string_view header)
{
    // e_machine follows e_ident (16 bytes) and e_type (2) in both classes.
    if (header.size() < 20 || std::memcmp(header.data(), ELFMAG, SELFMAG) != 0)
        return std::nullopt;
    ElfIdentity identity;
    identity.elf_class = static_cast<unsigned char>(header[EI_CLASS]);
    identity.byte_order = static_cast<unsigned char>(header[EI_DATA]);
    // Unsigned before the shift: a plain char may be negative and would spread its sign bits into
    // the other byte.
    const auto low = static_cast<unsigned char>(header[18]);
    const auto high = static_cast<unsigned char>(header[19]);
    if (identity.byte_order == ELFDATA2LSB)
        identity.machine = static_cast<std::uint16_t>(low | (high << 8));
    else if (identity.byte_order == ELFDATA2MSB)
        identity.machine = static_cast<std::uint16_t>((low << 8) | high);
    else
        return std::nullopt;
    if (identity.elf_class != ELFCLASS32 && identity.elf_class != ELFCLASS64)
        return std::nullopt;
    return identity;
}

std::optional<ElfIdentity> running_identity()
{
    std::array<char, 20> header{};
    std::ifstream self("/proc/self/exe", std::ios::binary);
    if (!self.read(header.data(), header.size()))
        return std::nullopt;
    return elf_identity(std::string_view(header.data(), header.size()));
}

}  // namespace

Result<void> check_program_for_this_machine(std::string_view package)
{
    // Read once and kept, since the running program does not change its kind. If that read fails,
    // every package is refused, as there is nothing to compare with.
    static const std::optional<ElfIdentity> running = running_identity();
    const auto offered = elf_identity(package);
    if (!offered || !running || *offered != *running)
        return Error("пакет обновления — не программа для этого компьютера");
    return {};
}

Result<void> replace_program(const std::filesystem::path& executable, std::string_view package)
{
    AtomicWriteOptions options;
    options.access = FileAccess::program;
    auto written = write_file_atomic(executable, package, options);
    if (!written)
        return Error("не удалось заменить программу в папке " + executable.parent_path().string() + ": "
                     + written.error().message);
    return {};
}

}  // namespace kavra::site::update
