/*
 * Tests the list of background tasks and the log of a single task without starting a process.
 * Tasks are built by hand, put into a list and looked up or printed; output and exit status are
 * pushed in directly. A task's log and its read offset belong together: reading moves the offset
 * forward, and trimming the log moves it back.
 */
#include "agent/tools/shell/background_tasks.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kavra::agent::shell {
namespace {

// The new PidSlot is never filled, so nothing is running behind the task.
std::shared_ptr<BackgroundTask> task(std::string id, std::string command = "true")
{
    return std::make_shared<BackgroundTask>(std::move(id), std::move(command), std::make_shared<process::PidSlot>(),
                                            std::nullopt);
}

// The rows show the lookup rule: all digits in the text are joined and must equal a task's number.
// "bg-1x2" gives 12, and "1" does not match bg-12.
TEST(BackgroundTasks, FindsByIdOrByNumber)
{
    BackgroundTasks tasks;
    for (const char* id : {"bg-1", "bg-2", "bg-12"})
        tasks.insert(task(id));
    struct Case {
        const char* name;
        std::string text;
        const char* found;  // nullptr: nothing
    };
    const Case cases[] = {
        {"exact id with blanks", " bg-2 ", "bg-2"},
        {"bare number", "2", "bg-2"},
        {"hash", "#2", "bg-2"},
        {"words", "task 2", "bg-2"},
        {"digits must equal, not begin", "1", "bg-1"},
        {"digits gathered across the text", "bg-1x2", "bg-12"},
        {"empty", "", nullptr},
        {"prefix only", "bg-", nullptr},
        {"unknown number", "7", nullptr},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto found = tasks.find(row.text);
        if (row.found) {
            ASSERT_TRUE(found);
            EXPECT_EQ(found->id(), row.found);
        } else {
            EXPECT_FALSE(found);
        }
    }
}

// Inserted as 10, 9, 2 but listed by number. A label is the command's first line without outer
// blanks, cut to 60 characters, so 61 letters lose one and gain an ellipsis.
TEST(BackgroundTasks, ListsInNumericOrderWithShortFirstLines)
{
    BackgroundTasks tasks;
    EXPECT_EQ(tasks.list(), "фоновых задач в этом ответе нет (их запускает Bash с run_in_background: true)");
    tasks.insert(task("bg-10", std::string(61, 'x')));
    tasks.insert(task("bg-9", "  npm test\r\nnext"));
    auto finished = task("bg-2", "npm run dev\nnpm test");
    tasks.insert(finished);
    finished->finish(0);
    EXPECT_EQ(tasks.list(), "есть: bg-2 (npm run dev — закончилась), bg-9 (npm test — идёт), bg-10 ("
                                + std::string(60, 'x') + "… — идёт)");
}

// Extra characters before the number do not count: "bg-bg-3" sorts as 3 and "bg-+5" as 5.
TEST(BackgroundTasks, IdOrderPutsUnnumberedLast)
{
    EXPECT_TRUE(bg_id_order("bg-2", "bg-10"));
    EXPECT_TRUE(bg_id_order("bg-bg-3", "bg-4"));
    EXPECT_TRUE(bg_id_order("bg-+5", "bg-6"));
    EXPECT_TRUE(bg_id_order("bg-99", "bg-x"));
    EXPECT_FALSE(bg_id_order("bg-x", "bg-1"));
}

TEST(BackgroundTasks, IdsComeFromOneCounter)
{
    const std::string first = next_background_id();
    const std::string second = next_background_id();
    ASSERT_EQ(first.substr(0, 3), "bg-");
    EXPECT_EQ(std::stoull(second.substr(3)), std::stoull(first.substr(3)) + 1);
}

TEST(BackgroundTask, TrimsTheLogAndMovesTheReadOffset)
{
    struct Case {
        const char* name;
        std::size_t offset_before;
        std::size_t offset_after;
    };
    // 990000 + 16384 is 1006384 bytes, and keeping 500000 cuts the first 506384. An offset of
    // 600000 becomes 93616, while 400000 lies in the removed part and becomes 0.
    const Case cases[] = {
        {"offset past the cut", 600000, 93616},
        {"offset inside the cut", 400000, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto t = task("bg-1");
        t->set_log_for_test(std::string(990000, 'a'), row.offset_before);
        ShellOutputSink sink;
        t->push_output(sink, std::string(16384, 'b'));
        EXPECT_EQ(t->log().size(), 500000u);
        EXPECT_EQ(t->read_offset(), row.offset_after);
    }
    // A cut point on the second byte of "я" moves forward to the next character.
    auto t = task("bg-1");
    // The log grows to 1000001 bytes, so the cut falls at 500001, inside the two-byte letter at
    // 500000. Moving on to 500002 leaves 499999 bytes.
    t->set_log_for_test(std::string(500000, 'a') + "я" + std::string(499998, 'a'), 0);
    ShellOutputSink sink;
    t->push_output(sink, "a");
    EXPECT_EQ(t->log(), std::string(499999, 'a'));
}

// Each take returns the text since the last one, and the status stays empty until finish() has
// been called.
TEST(BackgroundTask, ReadsOnlyWhatIsNew)
{
    auto t = task("bg-1");
    ShellOutputSink sink;
    t->push_output(sink, "one\n");
    auto first = t->take_new_output();
    EXPECT_EQ(first.text, "one\n");
    EXPECT_FALSE(first.status);
    EXPECT_EQ(t->take_new_output().text, "");
    t->push_output(sink, "two\n");
    t->finish(3);
    auto last = t->take_new_output();
    EXPECT_EQ(last.text, "two\n");
    EXPECT_EQ(last.status, 3);
}

}  // namespace
}  // namespace kavra::agent::shell
