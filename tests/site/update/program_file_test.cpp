/*
 * Covers two parts of putting a new program in place: telling from the package's first bytes
 * whether it is a program for this machine, and swapping it in for the old file. The swap is
 * tested under a thread that keeps reading the file, and again with a write or rename made to
 * fail; both times the folder must end up holding one file.
 */
#include "site/update/program_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/atomic_file.hpp"
#include "support/temp_dir.hpp"

namespace kavra::site::update {
namespace {

// A file that can't be opened gives an empty string, so the reader thread below would also count a
// moment with no program in place as torn.
std::string program_bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The first bytes of a file: the test programs are large, and a header is all the check reads.
std::string program_head(const std::filesystem::path& path)
{
    std::string head(4096, '\0');
    std::ifstream in(path, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    return head;
}

std::size_t entries_in(const std::filesystem::path& folder)
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

TEST(ProgramFileTest, OnlyAProgramForThisMachinePasses)
{
    // The running test is itself a program for this machine, whatever the suite was built for.
    const std::string own = program_head("/proc/self/exe");
    std::string other_machine = own;
    // Byte 18 starts the ELF machine field; on x86-64 the flip turns 62 into 126.
    other_machine[18] = static_cast<char>(other_machine[18] ^ 0x40);
    std::string other_class = own;
    // Byte 4 is the ELF class, 1 for 32-bit and 2 for 64-bit, so this picks the one that doesn't
    // fit.
    other_class[4] = other_class[4] == 2 ? 1 : 2;
    struct Case {
        const char* name;
        std::string package;
        bool passes;
    };
    const Case cases[] = {
        {"this program", own, true},
        {"another program here", program_head("/bin/true"), true},
        {"a shell script", "#!/bin/sh\necho hi\n", false},
        {"another machine", other_machine, false},
        {"another class", other_class, false},
        {"a cut header", own.substr(0, 12), false},
        {"nothing", "", false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        auto checked = check_program_for_this_machine(row.package);
        EXPECT_EQ(static_cast<bool>(checked), row.passes);
        if (!checked) {
            EXPECT_EQ(checked.error().message, "пакет обновления — не программа для этого компьютера");
        }
    }
}

TEST(ProgramFileTest, ReplacesTheProgramRunnableAndWhole)
{
    test::TempDir dir;
    const auto program = dir / "kavra";
    test::write_file(program, std::string(1 << 18, 'a'));
    ::chmod(program.c_str(), 0755);
    // Under this mask a new file asked for with 0755 gets only 0700, so the mode check at the end
    // fails unless the replacement sets the mode itself. The mask belongs to the whole process and
    // is put back after the rounds.
    const mode_t old_mask = ::umask(077);

    std::atomic<bool> done = false;
    std::atomic<int> torn = 0;
    std::thread reader([&] {
        while (!done) {
            const std::string seen = program_bytes(program);
            if (seen != std::string(1 << 18, 'a') && seen != std::string(1 << 18, 'b'))
                ++torn;
        }
    });
    // Even rounds write b and odd rounds a, so each round changes the content, starting from the
    // file of a's above.
    for (int round = 0; round < 6; ++round)
        ASSERT_TRUE(replace_program(program, std::string(1 << 18, round % 2 ? 'a' : 'b')));
    // Must come before join, or the reader would loop forever.
    done = true;
    reader.join();
    ::umask(old_mask);

    EXPECT_EQ(torn, 0);
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(ProgramFileTest, AFailedReplacementKeepsTheOldProgram)
{
    test::TempDir dir;
    const auto program = dir / "kavra";
    test::write_file(program, "old");
    for (AtomicWriteStep step : {AtomicWriteStep::write, AtomicWriteStep::rename}) {
        AtomicWriteFault fault;
        fault.fail_at = step;
        ScopedAtomicWriteFault installed(fault);
        auto replaced = replace_program(program, "new");
        ASSERT_FALSE(replaced);
        // Only the start is compared, so the wording after the colon is free.
        EXPECT_TRUE(replaced.error().message.starts_with("не удалось заменить программу в папке " + dir.path().string()
                                                         + ": "))
            << replaced.error().message;
        EXPECT_EQ(program_bytes(program), "old");
        EXPECT_EQ(entries_in(dir.path()), 1u);
    }
}

}  // namespace
}  // namespace kavra::site::update
