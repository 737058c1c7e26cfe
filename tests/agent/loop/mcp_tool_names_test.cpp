#include "agent/runtime/mcp_tool_names.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <string>

namespace kavra::agent {
namespace {

std::string sha256_hex(const std::string& text)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

TEST(McpToolNames, ReplacesCharactersOutsideLettersDigitsAndDash)
{
    struct Row {
        const char* name;
        const char* server;
        const char* tool;
        const char* expected;
    };
    const Row rows[] = {
        {"space and dot", "my files", "read.file", "mcp__my_files__read_file"},
        {"dash and digits kept", "git-hub2", "list-PRs_9", "mcp__git-hub2__list-PRs_9"},
        {"cyrillic is one character each", "файлы", "ls", "mcp_________ls"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(mcp_tool_name(row.server, row.tool), row.expected);
    }
    const std::string fits(64 - 8, 'x');
    EXPECT_EQ(mcp_tool_name("s", fits), "mcp__s__" + fits);
}

TEST(McpToolNames, LongNameTakesHashOfFullName)
{
    const std::string server = "server";
    const std::string tool(70 - 13, 't');  // "mcp__server__" is 13 characters
    const std::string full = "mcp__server__" + tool;
    ASSERT_EQ(full.size(), 70u);
    const std::string got = mcp_tool_name(server, tool);
    EXPECT_EQ(got.size(), 63u);
    EXPECT_EQ(got, full.substr(0, 50) + "_" + sha256_hex(full).substr(0, 12));

    const std::string one_over(65 - 13, 'u');
    EXPECT_EQ(mcp_tool_name(server, one_over).size(), 63u);
}

}  // namespace
}  // namespace kavra::agent
