/*
 * Checks the leak search used by the KeyHygieneTest fixture directly, with small tables of secrets
 * and texts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm/key_hygiene.hpp"

namespace kavra::llm {
namespace {

// The shared check itself: a checker that never finds anything would let every leak pass.
TEST(KeyHygiene, FindsEachSecretInAnyText)
{
    struct Row {
        const char* name;
        std::vector<std::string> secrets;
        std::vector<std::string> texts;
        std::vector<std::string> leaked;
    };
    // "sk-a-1" has exactly 6 bytes, the shortest length searched for, and "sk-ab" has 5. The blank
    // secret trims to nothing and is skipped; otherwise an empty string would be found in every
    // text. Leaks are reported in trimmed form.
    const Row rows[] = {
        {"in an event", {"sk-a-1"}, {"ok", R"({"type":"error","message":"bad sk-a-1"})"}, {"sk-a-1"}},
        {"stored with white space", {"  sk-b-2\n"}, {"сессия: sk-b-2 refused"}, {"sk-b-2"}},
        {"masked", {"sk-c-3"}, {R"({"type":"error","message":"bad ***"})"}, {}},
        {"only one of two", {"sk-d-4", "sk-e-5"}, {"x sk-e-5"}, {"sk-e-5"}},
        {"blank secret", {"  "}, {"  anything  "}, {}},
        {"shorter than 6 bytes", {"sk-ab"}, {"sk-ab"}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(leaked_secrets(row.secrets, row.texts), row.leaked);
    }
}

}  // namespace
}  // namespace kavra::llm
