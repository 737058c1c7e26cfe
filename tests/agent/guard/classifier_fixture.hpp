#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "agent/guard/reasons.hpp"
#include "agent/guard/shell_script.hpp"
#include "guard_fixture.hpp"

namespace kavra::guard::testing {

// The guard's fixture with the real classifier in place of the recording stand-in.
struct RealClassifier : GuardFixture {
    RealClassifier() { context.classify = nullptr; }
};

// One command and the reasons the whole analysis gives for it, with the real classifier.
struct ReasonRow {
    std::string name;
    std::string command;
    std::vector<std::string> reasons;
};

inline void expect_reason_rows(const std::vector<ReasonRow>& rows)
{
    for (const ReasonRow& row : rows) {
        SCOPED_TRACE(row.name + ": " + row.command);
        RealClassifier fixture;
        EXPECT_EQ(analyze_command(row.command, fixture.context), row.reasons);
    }
}

// One command and the reasons the whole analysis gives for it, named by the command itself.
struct CommandRow {
    std::string command;
    std::vector<std::string> reasons;
};

// Checks each row with the real classifier; when the first reason starts with `prefix`, it must
// also fall in `category`.
inline void expect_command_rows(const std::vector<CommandRow>& rows, std::string_view prefix = {},
                                std::string_view category = {})
{
    for (const CommandRow& row : rows) {
        SCOPED_TRACE(row.command);
        RealClassifier fixture;
        const std::vector<std::string> reasons = analyze_command(row.command, fixture.context);
        EXPECT_EQ(reasons, row.reasons);
        if (!prefix.empty() && !reasons.empty() && reasons.front().starts_with(prefix)) {
            EXPECT_EQ(reason_category(reasons.front()), category);
        }
    }
}

inline std::string git_files_reason(std::string_view path)
{
    return "правка служебных файлов git (" + std::string(path) + ")";
}

inline std::string outside_reason(std::string_view path)
{
    return "запись за пределами папки проекта (" + std::string(path) + ")";
}

inline std::string secrets_write_reason(std::string_view path)
{
    return "запись в файл с секретами (" + std::string(path) + ")";
}

}  // namespace kavra::guard::testing
