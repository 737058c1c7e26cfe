/*
 * Exercises the file store on a real disk: exact JSON bytes, atomic replacement, access bits,
 * setting damaged or misplaced files aside, ids and file names. Most checks are rows of one table,
 * and a single test runs them in turn, giving each a new empty folder. Rows prepare entries with
 * plain file calls, call the store, then read back bytes and folder listings, so stray files show
 * up as well as wrong content. Two separate tests cover a replacement that cannot finish and a
 * writer process killed in the middle of its work.
 */
#include "core/store.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace kavra {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class TempFolder {
public:
    TempFolder()
    {
        // `mkdtemp` writes the chosen name over the six X's, so it needs a writable buffer and not
        // a literal.
        std::string pattern = (fs::temp_directory_path() / "kavra-store-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder()
    {
        // With an error code `remove_all` reports failure without throwing a filesystem error; an
        // exception leaving a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A failed read is recorded as a test failure and gives empty text. It has to be EXPECT here,
// since ASSERT returns without a value and does not compile in a function that returns one.
std::string read_bytes(const fs::path& path)
{
    auto text = read_text_file(path);
    EXPECT_TRUE(text.has_value()) << path;
    return text ? *text : std::string();
}

void put_file(const fs::path& path, const std::string& bytes)
{
    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file before the caller goes on. An existing file is truncated.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Lists one level only, with folders and links included. The set makes comparison independent of
// the order in which the system lists entries.
std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

long long unix_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct StoreCase {
    const char* name;
    // Returning void lets a row use ASSERT macros; a failed one leaves that row only, and the loop
    // goes on to the next.
    std::function<void(const fs::path& dir)> check;
};

const StoreCase kStoreCases[] = {
    {"pretty empty object is {} and a line feed",
     [](const fs::path& dir) {
         ASSERT_TRUE(write_pretty_json(dir / "settings.json", Json::object()));
         EXPECT_EQ(read_bytes(dir / "settings.json"), "{}\n");
     }},
    {"compact empty array is [] without a line feed",
     [](const fs::path& dir) {
         ASSERT_TRUE(write_compact_json(dir / "index.json", Json::array()));
         EXPECT_EQ(read_bytes(dir / "index.json"), "[]");
     }},
    {"free object inserted b, a, B is written B, a, b; UTF-8 not escaped",
     [](const fs::path& dir) {
         // Keys come out in byte order: 'B' is 0x42, 'a' is 0x61 and 'b' is 0x62, whatever the
         // order of insertion.
         Json value = Json::object();
         value["b"] = 1;
         value["a"] = "п";
         value["B"] = Json::array({1, Json::object()});
         ASSERT_TRUE(write_pretty_json(dir / "p.json", value));
         EXPECT_EQ(read_bytes(dir / "p.json"),
                   "{\n  \"B\": [\n    1,\n    {}\n  ],\n  \"a\": \"п\",\n  \"b\": 1\n}\n");
         ASSERT_TRUE(write_compact_json(dir / "c.json", value));
         EXPECT_EQ(read_bytes(dir / "c.json"), R"({"B":[1,{}],"a":"п","b":1})");
     }},
    {"record keeps its field order",
     [](const fs::path& dir) {
         OrderedJson record = OrderedJson::object();
         // "type" goes in before "a" on purpose: sorted keys would swap them and the comparison
         // would fail.
         record["type"] = "text";
         record["a"] = 1;
         ASSERT_TRUE(write_compact_json(dir / "r.json", record));
         EXPECT_EQ(read_bytes(dir / "r.json"), R"({"type":"text","a":1})");
     }},
    {"missing folders are created",
     [](const fs::path& dir) {
         ASSERT_TRUE(write_atomic(dir / "a" / "b" / "c.txt", "x"));
         EXPECT_EQ(read_bytes(dir / "a" / "b" / "c.txt"), "x");
     }},
    {"an entry at the temporary name older versions used is neither used nor followed",
     [](const fs::path& dir) {
         fs::create_directory(dir / "elsewhere");
         put_file(dir / "elsewhere" / "victim", "untouched");
         // A writer that opened this fixed name would follow the link and overwrite `victim`.
         fs::create_symlink(dir / "elsewhere" / "victim", dir / "settings.json.tmp");
         put_file(dir / "settings.json", "old");
         ASSERT_TRUE(write_atomic(dir / "settings.json", "new"));
         EXPECT_EQ(read_bytes(dir / "settings.json"), "new");
         EXPECT_EQ(read_bytes(dir / "elsewhere" / "victim"), "untouched");
         // The full listing shows two things at once: the link was not consumed, and no other
         // temporary file stayed behind.
         EXPECT_EQ(names_in(dir), (std::set<std::string>{"elsewhere", "settings.json", "settings.json.tmp"}));
     }},
    {"owner-only file is 0600 whatever the umask allows",
     [](const fs::path& dir) {
         // A mask of 0 removes no permission bits, so 0600 can only come from the writer. The mask
         // belongs to the whole process, so it is put back before the first ASSERT that could
         // leave the row early.
         const mode_t old_mask = ::umask(0);
         auto written = write_atomic(dir / "s.json", "secret", FileAccess::owner_only);
         ::umask(old_mask);
         ASSERT_TRUE(written);
         struct stat info {};
         ASSERT_EQ(::stat((dir / "s.json").c_str(), &info), 0);
         // `st_mode` also holds the file type; the mask keeps just the nine permission bits.
         EXPECT_EQ(info.st_mode & 0777, 0600u);
     }},
    {"writer failure names the file and carries the system text",
     [](const fs::path& dir) {
         // A plain file standing where the parent folder is needed makes the write fail for root
         // too, which a folder without write permission would not do.
         put_file(dir / "blocker", "a file where a folder should be");
         auto written = write_pretty_json(dir / "blocker" / "settings.json", Json::object());
         ASSERT_FALSE(written);
         // Only the start of the message is compared, as the system text after it varies. The size
         // check then proves that some text follows.
         const std::string prefix = "не удалось сохранить settings.json: ";
         EXPECT_EQ(written.error().message.rfind(prefix, 0), 0u) << written.error().message;
         EXPECT_GT(written.error().message.size(), prefix.size());
     }},
    {"quarantine renames to .broken-<seconds> and says so",
     [](const fs::path& dir) {
         put_file(dir / "providers.json", "{oops");
         // The name carries the current second, which the test cannot know in advance, so it is
         // bounded by readings taken before and after the call.
         long long before = unix_seconds();
         testing::internal::CaptureStderr();
         quarantine_broken_file(dir / "providers.json");
         // GoogleTest allows one stderr capture at a time, so each one is closed before another
         // may start.
         std::string said = testing::internal::GetCapturedStderr();
         long long after = unix_seconds();
         EXPECT_EQ(said, "providers.json повреждён — отложен рядом, начат новый\n");
         auto names = names_in(dir);
         ASSERT_EQ(names.size(), 1u);
         const std::string prefix = "providers.json.broken-";
         const std::string name = *names.begin();
         ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
         std::string digits = name.substr(prefix.size());
         // Checked first because the next line reads `digits[0]`; the digits-only check below does
         // the same service for `stoll`.
         ASSERT_FALSE(digits.empty());
         EXPECT_NE(digits[0], '0');
         EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
         long long seconds = std::stoll(digits);
         EXPECT_GE(seconds, before);
         EXPECT_LE(seconds, after);
         EXPECT_EQ(read_bytes(dir / name), "{oops");
     }},
    {"quarantine of a missing file stays silent",
     [](const fs::path& dir) {
         testing::internal::CaptureStderr();
         quarantine_broken_file(dir / "providers.json");
         EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
     }},
    {"a second quarantine in the same second keeps the first copy",
     [](const fs::path& dir) {
         // One time is passed to both calls. With the real clock the two could fall into different
         // seconds and the names would not collide.
         const auto now = std::chrono::system_clock::now();
         const std::string seconds = std::to_string(
             std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
         put_file(dir / "providers.json", "{first");
         testing::internal::CaptureStderr();
         quarantine_broken_file(dir / "providers.json", now);
         // The first call renamed the file away, so the same name is free for a second damaged
         // file.
         put_file(dir / "providers.json", "{second");
         quarantine_broken_file(dir / "providers.json", now);
         EXPECT_EQ(testing::internal::GetCapturedStderr(),
                   "providers.json повреждён — отложен рядом, начат новый\n"
                   "providers.json повреждён — отложен рядом, начат новый\n");
         const std::string base = "providers.json.broken-" + seconds;
         // The first copy keeps the plain name and the next one gets "-2", so neither overwrites
         // the other.
         EXPECT_EQ(names_in(dir), (std::set<std::string>{base, base + "-2"}));
         EXPECT_EQ(read_bytes(dir / base), "{first");
         EXPECT_EQ(read_bytes(dir / (base + "-2")), "{second");
     }},
    {"quarantine passes over a folder at its name and a clock before the epoch gives 0",
     [](const fs::path& dir) {
         // Five seconds before the epoch would count as -5; the name is expected to use 0 instead.
         const auto before_epoch = std::chrono::system_clock::time_point(-std::chrono::seconds(5));
         // The folder occupies the first candidate name, so the file must go to "-2" and the
         // folder's content must stay as it was.
         fs::create_directory(dir / "settings.json.broken-0");
         put_file(dir / "settings.json.broken-0" / "inside", "kept");
         put_file(dir / "settings.json", "{oops");
         testing::internal::CaptureStderr();
         quarantine_broken_file(dir / "settings.json", before_epoch);
         // The text is dropped, but the call is needed to end the capture.
         testing::internal::GetCapturedStderr();
         EXPECT_EQ(names_in(dir), (std::set<std::string>{"settings.json.broken-0", "settings.json.broken-0-2"}));
         EXPECT_EQ(read_bytes(dir / "settings.json.broken-0-2"), "{oops");
         EXPECT_EQ(read_bytes(dir / "settings.json.broken-0" / "inside"), "kept");
     }},
    {"move aside takes .moved-3 when .moved and .moved-2 exist",
     [](const fs::path& dir) {
         put_file(dir / "chat.json", "chat");
         put_file(dir / "chat.json.moved", "1");
         // One taken name is a file and the other a folder, to show that the kind of entry does
         // not matter.
         fs::create_directory(dir / "chat.json.moved-2");
         move_aside(dir / "chat.json");
         EXPECT_EQ(names_in(dir),
                   (std::set<std::string>{"chat.json.moved", "chat.json.moved-2", "chat.json.moved-3"}));
         EXPECT_EQ(read_bytes(dir / "chat.json.moved-3"), "chat");
     }},
    {"move aside counts a dangling link as taken and moves folders",
     [](const fs::path& dir) {
         fs::create_directory(dir / "chats");
         put_file(dir / "chats" / "a.json", "a");
         // The link points to nothing, so a check that follows links would call the name free. The
         // test demands that the link itself counts as an entry and survives.
         fs::create_symlink(dir / "nowhere", dir / "chats.moved");
         move_aside(dir / "chats");
         EXPECT_EQ(read_bytes(dir / "chats.moved-2" / "a.json"), "a");
         EXPECT_TRUE(fs::is_symlink(dir / "chats.moved"));
     }},
    {"move aside of a missing entry reports the full path",
     [](const fs::path& dir) {
         testing::internal::CaptureStderr();
         move_aside(dir / "gone.json");
         std::string said = testing::internal::GetCapturedStderr();
         // This message gives the full path, while the writer's error gives only the file name.
         EXPECT_EQ(said.rfind("не удалось переименовать " + (dir / "gone.json").string() + ": ", 0), 0u)
             << said;
     }},
    {"record ids",
     [](const fs::path&) {
         // The rows fix the limits: 1 to 64 characters, with ASCII letters, digits, '-' and '_'
         // accepted. A dot, a space and a Cyrillic letter are refused.
         struct {
             std::string id;
             bool valid;
         } ids[] = {
             {"", false},
             {std::string(64, 'a'), true},
             {std::string(65, 'a'), false},
             {"a.b", false},
             {"a b", false},
             {"abcд", false},
             {"Ab-09_zZ", true},
             {"-", true},
         };
         for (const auto& row : ids)
             EXPECT_EQ(is_valid_id(row.id), row.valid) << row.id;
     }},
    {"random ids are 16 URL-safe characters and differ",
     [](const fs::path&) {
         std::set<std::string> seen;
         // Sixteen characters from an alphabet of 64 can carry 96 bits, so even one repeat among
         // 2000 ids would point to a broken generator rather than chance.
         for (int i = 0; i < 2000; ++i) {
             std::string id = random_id();
             ASSERT_EQ(id.size(), 16u) << id;
             ASSERT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                       std::string::npos)
                 << id;
             ASSERT_TRUE(is_valid_id(id));
             seen.insert(id);
         }
         EXPECT_EQ(seen.size(), 2000u);
     }},
    {"file names as text",
     [](const fs::path&) {
         // A trailing slash or "/." is ignored, so "a/b/" gives "b", while "a/..", "." and the
         // root have no name. The byte 0xFF becomes U+FFFD, so the result is valid UTF-8.
         struct {
             const char* path;
             const char* name;
         } rows[] = {
             {"/", ""},       {"", ""},           {"a/..", ""},        {".", ""},
             {"a/b/", "b"},   {"a/.", "a"},       {"/x/settings.json", "settings.json"},
             {"\xff.json", "\xEF\xBF\xBD.json"},
         };
         for (const auto& row : rows)
             EXPECT_EQ(file_name_string(row.path), row.name) << row.path;
     }},
};

TEST(StoreTest, EdgeCases)
{
    for (const auto& row : kStoreCases) {
        SCOPED_TRACE(row.name);
        // Declared inside the loop, so a row's folder is gone before the next row starts.
        TempFolder folder;
        row.check(folder.path());
    }
}

TEST(StoreTest, FailedRenameKeepsTargetAndLeavesNoTemporaryFile)
{
    TempFolder folder;
    fs::path target = folder.path() / "settings.json";
    // A plain file cannot be renamed over a folder, so the replacement fails although the place is
    // writable. The file inside shows that the folder was not emptied to make room.
    fs::create_directory(target);
    put_file(target / "keep.txt", "kept");

    auto written = write_atomic(target, "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, ErrorCode::io);
    EXPECT_FALSE(written.error().message.empty());
    EXPECT_EQ(read_bytes(target / "keep.txt"), "kept");
    // The target is the only name left, so the failed write also cleared up after itself.
    EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"settings.json"});
}

// A writer killed at any moment leaves either the old or the new file, never a mix.
TEST(StoreTest, KilledWriterLeavesOldOrNewContent)
{
    TempFolder folder;
    const fs::path target = folder.path() / "state.json";
    // The two values differ in both letter and length, so a cut-off file, or the short text
    // followed by a tail of the long one, equals neither.
    const std::string values[2] = {
        dump_compact(Json{{"v", std::string(60000, 'a')}}),
        dump_compact(Json{{"v", std::string(20000, 'b')}}),
    };
    ASSERT_TRUE(write_atomic(target, values[0]));

    // The seed is printed on failure, so the same random choices can be made again; the exact
    // moment of the kill still depends on scheduling.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    for (int round = 0; round < 200; ++round) {
        // The child sends one byte through this pipe after each finished write.
        int progress[2];
        ASSERT_EQ(::pipe(progress), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(progress[0]);
            // Runs until killed. The values alternate, so nearly each write really changes the
            // file. `_exit` leaves without running the test program's exit handlers or the
            // parent's cleanup in the copied process.
            for (unsigned i = 0;; ++i) {
                if (!write_atomic(target, values[i % 2]))
                    ::_exit(3);
                char tick = 't';
                if (::write(progress[1], &tick, 1) != 1)
                    ::_exit(4);
            }
        }
        ::close(progress[1]);
        // Let the child finish a random number of writes, then kill it a random moment into
        // the next one.
        int writes = static_cast<int>(random() % 3);
        for (int i = 0; i < writes; ++i) {
            char tick;
            // Blocks until the child finishes a write. As the parent has closed its own writing
            // end, a child that died early makes this return 0 instead of hanging.
            ASSERT_EQ(::read(progress[0], &tick, 1), 1);
        }
        // `volatile` keeps the compiler from removing a loop that has no other effect.
        volatile unsigned spin = 0;
        for (unsigned i = random() % 200000; i > 0; --i)
            spin = spin + 1;
        ::kill(child, SIGKILL);
        int status = 0;
        // The file may be read only once the child is really gone; this also frees its process
        // entry, which would otherwise pile up over 200 rounds.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(progress[0]);
        // A child that ended by itself, with code 3 or 4, was not killed in mid-write, so the
        // round would prove nothing.
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " status " << status;

        std::string now = read_bytes(target);
        // A plain comparison inside ASSERT_TRUE keeps a failure from printing tens of thousands of
        // characters; the size is enough to tell the cases apart.
        ASSERT_TRUE(now == values[0] || now == values[1])
            << "round " << round << ": " << now.size() << " bytes";
        ASSERT_TRUE(parse_json(now).has_value());
    }
}

}  // namespace
}  // namespace kavra
