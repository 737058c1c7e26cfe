#include "core/json.hpp"

#include <gtest/gtest.h>

namespace kavra {
namespace {

TEST(JsonTest, RefusesDuplicateKeysWhenAsked)
{
    EXPECT_TRUE(parse_json(R"({"a":1,"a":2})").has_value());
    auto refused = parse_json(R"({"a":1,"b":{"a":1},"a":2})", {.duplicates = DuplicateKeys::refuse});
    EXPECT_FALSE(refused.has_value());
    EXPECT_TRUE(parse_json(R"({"a":{"a":1}})", {.duplicates = DuplicateKeys::refuse}).has_value());
}

// Noting keeps the last value and lists each repeat with the pointer of its object, only for
// objects within the noted levels; array indexes and escaped key characters make the pointer.
TEST(JsonTest, NotesRepeatedKeysNearTheTop)
{
    auto document = parse_json_document(R"({"a":1,"a":2,"l/~":[{"x":1,"x":2}],"d":{"e":{"f":{"y":1,"y":2}}}})",
                                        {.duplicates = DuplicateKeys::note, .noted_levels = 3});
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->value["a"], 2);
    EXPECT_EQ(document->value["l/~"][0]["x"], 2);
    using Items = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(document->repeated_keys.items, (Items{{"", "a"}, {"/l~1~0/0", "x"}}));
    EXPECT_TRUE(document->repeated_keys.contains("/l~1~0/0", "x"));
    EXPECT_FALSE(document->repeated_keys.contains("/d/e/f", "y"));
    EXPECT_EQ(document->value["d"]["e"]["f"]["y"], 2);
}

TEST(JsonTest, RefusesNestingPastTheLimit)
{
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    EXPECT_FALSE(parse_json(deep).has_value());
    std::string ok(10, '[');
    ok += std::string(10, ']');
    EXPECT_TRUE(parse_json(ok, {.max_depth = 10}).has_value());
    EXPECT_FALSE(parse_json("[" + ok + "]", {.max_depth = 10}).has_value());
}

TEST(JsonTest, WritesSortedKeysAndReplacesInvalidUtf8)
{
    Json value = Json::object();
    value["b"] = 1;
    value["a"] = 2;
    value["B"] = 3;
    EXPECT_EQ(dump_compact(value), R"({"B":3,"a":2,"b":1})");
    EXPECT_EQ(dump_compact(Json("\xff" "x")), "\"\xEF\xBF\xBDx\"");
    EXPECT_EQ(dump_compact(Json("п")), "\"п\"");
    EXPECT_EQ(dump_pretty(Json::object()), "{}");
    EXPECT_EQ(dump_pretty(Json{{"a", Json::array()}}), "{\n  \"a\": []\n}");
}

TEST(JsonTest, KeepsValuesAndTrailingGarbageIsAnError)
{
    auto v = parse_json(R"({"x":[1,2.5,"s",null,true]})");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ((*v)["x"][2], "s");
    EXPECT_FALSE(parse_json("{} x").has_value());
    EXPECT_FALSE(parse_json("").has_value());
}

}  // namespace
}  // namespace kavra
