#include "agent/guard/classifier.hpp"

#include <gtest/gtest.h>

#include "agent/guard/shell_scan.hpp"
#include "agent/guard/shell_script.hpp"
#include "guard_fixture.hpp"

namespace kavra::guard {
namespace {

TEST(ClassifierTest, InterimClassifierAsksForEveryKnownName)
{
    testing::GuardFixture fixture;
    WorkCounter counter(0);
    ShellScan scan(fixture.context, counter);
    const StdinFeed feed;
    for (std::string_view name : {"rm", "git", "docker-compose", "ansible-playbook", "7z", "sudo", "kubectl"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(classify_command(name, {}, feed, scan), "запуск непроверенной команды (" + std::string(name) + ")");
    }
    for (std::string_view name : {"ls", "cat", "make", "RM", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(classify_command(name, {}, feed, scan), std::nullopt);
    }
}

TEST(ClassifierTest, GuardUsesItWhenNoClassifierIsGiven)
{
    testing::GuardFixture fixture;
    fixture.context.classify = nullptr;
    EXPECT_EQ(analyze_command("ls && git push", fixture.context),
              std::vector<std::string>{"запуск непроверенной команды (git)"});
}

}  // namespace
}  // namespace kavra::guard
