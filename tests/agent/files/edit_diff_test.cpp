/*
 * Checks the line diff of a file change: its counts, its unified text and its behaviour on large
 * inputs. `edit_diff` is tried on a prepared write, and `diff_lines` on pairs of texts. Large
 * inputs have two separate limits, one on the lines of output and one on the search effort, and
 * each has its own flag in the result.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent/tools/files/edit_diff.hpp"
#include "agent/tools/files/prepared_write.hpp"

namespace kavra::agent {
namespace {

std::string numbered_lines(int count, int changed = -1)
{
    std::string out;
    for (int i = 1; i <= count; ++i)
        out += (i == changed ? "changed " : "line ") + std::to_string(i) + "\n";
    return out;
}

TEST(EditDiff, NewFileIsOneHunkOfAddedLines)
{
    PreparedWrite write;
    write.path = "/p/new.txt";
    write.content = "a\nb\nc\n";
    const Json meta = edit_diff(write);
    EXPECT_EQ(meta["path"], "/p/new.txt");
    EXPECT_EQ(meta["created"], true);
    EXPECT_EQ(meta["added"], 3);
    EXPECT_EQ(meta["removed"], 0);
    EXPECT_EQ(meta["clipped"], false);
    EXPECT_EQ(meta["diff"], "--- /p/new.txt\n+++ /p/new.txt\n@@ -0,0 +1,3 @@\n+a\n+b\n+c");
}

TEST(EditDiff, UnifiedHunksLikeDiffU)
{
    struct Row {
        const char* name;
        std::string before;
        std::string after;
        std::size_t added;
        std::size_t removed;
        std::string diff;
    };
    // Equal texts give an empty string, not bare headers. A missing final line feed makes "b"
    // differ from "b\n", so that row counts one line removed and one added.
    const Row rows[] = {
        {"no change", "a\nb\n", "a\nb\n", 0, 0, ""},
        {"one line in the middle", numbered_lines(10), numbered_lines(10, 5), 1, 1,
         "--- f\n+++ f\n@@ -2,7 +2,7 @@\n line 2\n line 3\n line 4\n-line 5\n+changed 5\n line 6\n line 7\n line 8"},
        {"two changes far apart make two hunks", numbered_lines(20), [] {
             std::string s = numbered_lines(20);
             s.replace(s.find("line 2\n"), 7, "two\n");
             s.replace(s.find("line 19\n"), 8, "nineteen\n");
             return s;
         }(),
         2, 2,
         "--- f\n+++ f\n@@ -1,5 +1,5 @@\n line 1\n-line 2\n+two\n line 3\n line 4\n line 5\n"
         "@@ -16,5 +16,5 @@\n line 16\n line 17\n line 18\n-line 19\n+nineteen\n line 20"},
        {"missing final line feed", "a\nb", "a\nb\n", 1, 1,
         "--- f\n+++ f\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b"},
        {"everything deleted", "a\nb\n", "", 0, 2, "--- f\n+++ f\n@@ -1,2 +0,0 @@\n-a\n-b"},
        {"insertion between lines", "a\nc\n", "a\nb\nc\n", 1, 0, "--- f\n+++ f\n@@ -1,2 +1,3 @@\n a\n+b\n c"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const LineDiff diff = diff_lines("f", row.before, row.after);
        EXPECT_EQ(diff.added, row.added);
        EXPECT_EQ(diff.removed, row.removed);
        EXPECT_EQ(diff.unified, row.diff);
        EXPECT_FALSE(diff.clipped);
    }
}

TEST(EditDiff, MyersFindsTheShortestScript)
{
    // A B C A B B A → C B A B A C: the classic example has 5 edits.
    const LineDiff diff = diff_lines("f", "A\nB\nC\nA\nB\nB\nA\n", "C\nB\nA\nB\nA\nC\n");
    // The longest common subsequence has 4 lines, so 3 of the 7 old lines go and 2 of the 6 new
    // ones come in.
    EXPECT_EQ(diff.added + diff.removed, 5u);
    EXPECT_FALSE(diff.coarse);
}

TEST(EditDiff, LongDiffIsClippedAt3000Lines)
{
    const LineDiff diff = diff_lines("f", "", numbered_lines(3500));
    EXPECT_TRUE(diff.clipped);
    EXPECT_EQ(diff.added, 3500u);
    // Starts at 1 because the unified text does not end in a line feed. The headers count towards
    // the 3000, while `added` still reports the full 3500.
    std::size_t lines = 1;
    for (char c : diff.unified)
        lines += c == '\n';
    EXPECT_EQ(lines, 3000u);
}

TEST(EditDiff, PastTheCostBoundTheMiddleIsOneReplacedBlock)
{
    std::string before = "head\n";
    std::string after = "head\n";
    for (int i = 0; i < 3000; ++i) {
        before += "old " + std::to_string(i) + "\n";
        after += "new " + std::to_string(i) + "\n";
    }
    before += "tail\n";
    after += "tail\n";
    DiffLimits limits;
    // Nothing between head and tail is shared, so an exact script would need 6000 edits, far past
    // this bound. The other limits keep their defaults, which is why the text is clipped as well.
    limits.max_edit_cost = 100;
    const LineDiff diff = diff_lines("f", before, after, limits);
    EXPECT_TRUE(diff.coarse);
    EXPECT_EQ(diff.added, 3000u);
    EXPECT_EQ(diff.removed, 3000u);
    EXPECT_TRUE(diff.unified.starts_with("--- f\n+++ f\n@@ -1,3002 +1,3002 @@\n head\n-old 0\n"));
    EXPECT_TRUE(diff.clipped);
}

}  // namespace
}  // namespace kavra::agent
