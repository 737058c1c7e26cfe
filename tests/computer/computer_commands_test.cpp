// The computer commands through the real dispatcher, without a display.
#include <gtest/gtest.h>

#include "support/app_harness.hpp"
#include "support/scoped_env.hpp"

namespace kavra::computer {
namespace {

TEST(ComputerCommands, StatusWithoutADisplayIsUnsupported)
{
    // Unset before the harness starts, so the answer is the same on a machine that has a desktop
    // of its own.
    kavra::test::ScopedEnv display("DISPLAY", std::nullopt);
    kavra::test::AppHarness harness;
    auto outcome = harness.invoke("computer_status");
    ASSERT_TRUE(outcome.ok()) << outcome.error.value_or("");
    // Compared as raw text, so the order of the keys counts as well as their values.
    EXPECT_EQ(outcome.text, R"({"supported":false,"permissions":{"input":null,"screen":null}})");
}

TEST(ComputerCommands, RequestAnswersNullButNeedsItsKind)
{
    kavra::test::AppHarness harness;
    // The empty string is answered like the two real kinds; what fails below is a kind that is
    // missing or is not a string.
    for (const char* kind : {"screen", "input", ""}) {
        auto answered = harness.invoke("computer_request", Json{{"kind", kind}});
        ASSERT_TRUE(answered.ok()) << answered.error.value_or("");
        EXPECT_EQ(*answered.result, Json(nullptr));
    }
    EXPECT_EQ(harness.invoke("computer_request").error,
              "invalid args `kind` for command `computer_request`: command computer_request missing required key kind");
    EXPECT_FALSE(harness.invoke("computer_request", Json{{"kind", 3}}).ok());
}

}  // namespace
}  // namespace kavra::computer
