#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/app_harness.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

// What the files panel's tests share: a project folder and calls through the real dispatcher.
namespace kavra::test {

class FilesPanelTest : public ::testing::Test {
protected:
    std::filesystem::path root() const { return project_.path(); }

    // Writes a file below the project, creating its folders.
    std::filesystem::path put(const std::string& relative, const std::string& bytes = "x")
    {
        auto path = project_.path() / relative;
        std::filesystem::create_directories(path.parent_path());
        write_file(path, bytes);
        return path;
    }
    std::filesystem::path folder(const std::string& relative)
    {
        auto path = project_.path() / relative;
        std::filesystem::create_directories(path);
        return path;
    }
    void git_init(const std::filesystem::path& where)
    {
        auto ran = run_program({"git", "init", "-q", where.string()}, scratch_.path());
        ASSERT_EQ(ran.status, 0) << ran.output;
    }

    // The answer of a call that must succeed.
    Json ok(const std::string& command, Json args)
    {
        auto outcome = app_.invoke(command, std::move(args));
        EXPECT_TRUE(outcome.ok()) << command << ": " << outcome.error.value_or("");
        return outcome.result.value_or(Json());
    }
    // The text of a call that must fail.
    std::string failure(const std::string& command, Json args)
    {
        auto outcome = app_.invoke(command, std::move(args));
        EXPECT_FALSE(outcome.ok()) << command << " gave " << outcome.result.value_or(Json()).dump();
        return outcome.error.value_or("");
    }

    AppHarness app_;
    TempDir project_;
    TempDir scratch_;
};

// The names of a listing, each with its flags: "name/" for a folder, "!" appended when ignored.
inline std::vector<std::string> listed(const Json& entries)
{
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        std::string name = entry.at("name").get<std::string>();
        if (entry.at("dir").get<bool>())
            name += "/";
        if (entry.at("ignored").get<bool>())
            name += "!";
        names.push_back(name);
    }
    return names;
}

}  // namespace kavra::test
