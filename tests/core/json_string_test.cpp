#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/json_string.hpp"

namespace kavra {
namespace {

TEST(JsonString, WritesStringsAsTheCompactWriterWritesThem)
{
    using namespace std::string_literals;
    for (const std::string& text : std::vector<std::string>{"", "plain", "a \"quoted\" \\ path", "tab\tnew\nline\r",
                                                            "\b\f\x01\x1f\x7f"s, "nul\0in"s, "путь/файл ✓.txt"}) {
        std::string out;
        append_json_string(out, text);
        EXPECT_EQ(out, nlohmann::json(text).dump());
    }
}

}  // namespace
}  // namespace kavra
