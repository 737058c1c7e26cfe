#include "agent/runtime/mcp_tool_names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kavra::agent {
namespace {

// Every expected name is written out: the hashes were taken once with `sha256sum` over the
// sanitised full name, so a change of the hash input, its length or the cut shows here.
TEST(McpToolNames, SanitisesBothNamesAndShortensLongOnesWithAHash)
{
    struct Row {
        const char* name;
        std::string server;
        std::string tool;
        const char* expected;
    };
    const Row rows[] = {
        {"space and dot", "my files", "read.file", "mcp__my_files__read_file"},
        {"dash and digits kept", "git-hub2", "list-PRs_9", "mcp__git-hub2__list-PRs_9"},
        {"cyrillic is one character each", "файлы", "ls", "mcp_________ls"},
        {"exactly 64 characters kept whole", "s", std::string(56, 'x'),
         "mcp__s__xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
        // 66 bytes, but 64 characters once each Cyrillic letter is one "_".
        {"length counted after sanitising", "фф", std::string(55, 'x'),
         "mcp______xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
        {"70 characters", "server", std::string(57, 't'),
         "mcp__server__ttttttttttttttttttttttttttttttttttttt_0f5a555ccbb4"},
        {"one over the limit", "server", std::string(52, 'u'),
         "mcp__server__uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu_22b83f2e34a6"},
        // The hash is of "mcp__my_files__a_a_…", not of the names as given.
        {"hash of the sanitised name", "my files", "a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.",
         "mcp__my_files__a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_02779fb1f7de"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(mcp_tool_name(row.server, row.tool), row.expected);
    }
}

}  // namespace
}  // namespace kavra::agent
