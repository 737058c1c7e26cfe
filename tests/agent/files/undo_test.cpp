/*
 * Calls agent_undo through the app harness with hand-made steps and checks both its answer and the
 * files left on disk. A step pairs the text before a change with the hash of the text after it.
 * The command first compares the files with those hashes and only then writes, so one mismatch
 * leaves all files as they were. Steps with the same path text are joined into one entry, and the
 * result is the number of entries put back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "agent/tools/files/file_text.hpp"
#include "core/digest.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

namespace kavra::agent {
namespace {

using kavra::test::read_file;
using kavra::test::write_file;

// Builds a step as the command receives it. The later text travels only as its SHA-256 hash, since
// it serves for comparison; the earlier text travels whole, because it is what gets written back.
// Without an earlier text "before" is null, which marks a file that the change created.
Json step(const std::filesystem::path& path, std::optional<std::string> before, const std::string& after)
{
    Json out = {{"path", path.string()}, {"afterHash", sha256_hex(after)}};
    out["before"] = before ? Json(*before) : Json(nullptr);
    return out;
}

TEST(AgentUndo, EmptyListUndoesNothing)
{
    kavra::test::AppHarness harness;
    const auto outcome = harness.invoke("agent_undo", {{"steps", Json::array()}});
    ASSERT_TRUE(outcome.ok()) << outcome.error.value_or("");
    EXPECT_EQ(*outcome.result, 0);
}

TEST(AgentUndo, SeveralChangesOfOneFileGoBackToTheFirstText)
{
    kavra::test::AppHarness harness;
    kavra::test::TempDir dir;
    const auto file = dir / "a.txt";
    write_file(file, "v3");
    // The file holds "v3", so only the last step's hash matches it. The chain is judged by its
    // last "afterHash" and restored from its first "before"; checking each step against the disk
    // would refuse "v1" and "v2".
    const Json steps = Json::array({step(file, "v0", "v1"), step(file, "v1", "v2"), step(file, "v2", "v3")});
    const auto outcome = harness.invoke("agent_undo", {{"steps", steps}});
    ASSERT_TRUE(outcome.ok()) << outcome.error.value_or("");
    EXPECT_EQ(*outcome.result, 1);
    EXPECT_EQ(read_file(file), "v0");
}

TEST(AgentUndo, CreatedFileIsDeletedAndModeIsKept)
{
    kavra::test::AppHarness harness;
    kavra::test::TempDir dir;
    const auto created = dir / "new.txt";
    const auto script = dir / "run.sh";
    write_file(created, "made by the agent");
    write_file(script, "echo new");
    // The mode is set after the file is written and differs from the usual one for new files, so
    // an undo that replaced the script without carrying its mode over would be noticed.
    std::filesystem::permissions(script, std::filesystem::perms(0755));
    // The two steps take different roads: a null "before" deletes the file, a text is written
    // back. Both count, hence 2.
    const Json steps = Json::array({step(created, std::nullopt, "made by the agent"), step(script, "echo old", "echo new")});
    const auto outcome = harness.invoke("agent_undo", {{"steps", steps}});
    ASSERT_TRUE(outcome.ok()) << outcome.error.value_or("");
    EXPECT_EQ(*outcome.result, 2);
    EXPECT_FALSE(std::filesystem::exists(created));
    EXPECT_EQ(read_file(script), "echo old");
    EXPECT_EQ(std::filesystem::status(script).permissions(), std::filesystem::perms(0755));
}

TEST(AgentUndo, ChangedOrMissingFileStopsEverything)
{
    kavra::test::AppHarness harness;
    kavra::test::TempDir dir;
    const auto a = dir / "a.txt";
    const auto b = dir / "b.txt";
    const auto c = dir / "c.txt";
    const auto edited = dir / "edited.txt";
    write_file(a, "A after");
    write_file(c, "C after");
    write_file(edited, "the user changed this");
    // The first and third steps match their files, b.txt was never created, and edited.txt has
    // other content than the hash says. A good step stands before the first bad one, so undoing
    // step by step would already have changed a.txt.
    const Json steps = Json::array({step(a, "A before", "A after"), step(b, "B before", "B after"),
                                    step(c, "C before", "C after"), step(edited, std::nullopt, "agent text")});
    const auto outcome = harness.invoke("agent_undo", {{"steps", steps}});
    ASSERT_FALSE(outcome.ok());
    // The message names every file that failed, in the order of the steps, and does not stop at
    // the first.
    EXPECT_EQ(*outcome.error, "После агента эти файлы изменились или пропали — ничего не отменено: " + b.string() + ", "
                                  + edited.string());
    EXPECT_EQ(read_file(a), "A after");
    EXPECT_EQ(read_file(c), "C after");
    // This step has a null "before" and would delete the file if its hash matched; the user's own
    // text must survive.
    EXPECT_TRUE(std::filesystem::exists(edited));
}

TEST(AgentUndo, TwoPathTextsOfOneFileAreTwoEntries)
{
    kavra::test::AppHarness harness;
    kavra::test::TempDir dir;
    std::filesystem::create_directories(dir / "sub");
    const auto file = dir / "sub" / "f.txt";
    write_file(file, "after");
    // The ".." stays in the path text, so the two steps reach one file under different names.
    // Entries are told apart by that text and not by the file behind it.
    const std::filesystem::path other = dir.path() / "sub" / ".." / "sub" / "f.txt";
    const Json steps = Json::array({step(file, "before", "after"), step(other, "before", "after")});
    const auto outcome = harness.invoke("agent_undo", {{"steps", steps}});
    // Both entries are checked before anything is written, so both pass and both are applied.
    ASSERT_TRUE(outcome.ok()) << outcome.error.value_or("");
    EXPECT_EQ(*outcome.result, 2);
    EXPECT_EQ(read_file(file), "before");
}

TEST(AgentUndo, UnreadableEntriesAndBadStepsAreRefused)
{
    kavra::test::AppHarness harness;
    kavra::test::TempDir dir;
    // A folder, or a FIFO no one writes, where the file was: neither is read (the FIFO is not
    // even waited for), so both count as changed and stay as they are.
    std::filesystem::create_directories(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
    const Json steps = Json::array({step(dir / "folder", "text", ""), step(dir / "pipe", "text", "")});
    const auto outcome = harness.invoke("agent_undo", {{"steps", steps}});
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(*outcome.error, "После агента эти файлы изменились или пропали — ничего не отменено: "
                                  + (dir / "folder").string() + ", " + (dir / "pipe").string());
    // The pipe must still be a pipe: a refused undo may not put a regular file in its place.
    EXPECT_TRUE(std::filesystem::is_fifo(dir / "pipe"));

    // A step without its hash cannot be checked, so the call fails and the message names the
    // missing field.
    const auto bad = harness.invoke("agent_undo", {{"steps", Json::array({{{"path", "/x"}}})}});
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error->find("afterHash"), std::string::npos) << *bad.error;
}

}  // namespace
}  // namespace kavra::agent
