#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

// Guard reasons are short Russian texts; their beginnings map them to the permission
// categories that an allow rule "Guard(…)" names.
namespace kavra::guard {

// The permission category of a reason (any text has one): the first prefix row that begins
// the reason, else "непроверяемые скрипты" for reasons beginning with "запуск", "скрипт",
// "выполнение" or "слишком", else "управление системой".
std::string_view reason_category(std::string_view reason);

// "Guard(" + the categories of the reasons, each at its first occurrence, joined with "|" + ")".
std::string guard_rule(std::span<const std::string> reasons);

// The categories that the allow rules grant: the pieces of every "Guard(…)" rule, in order,
// split at "|" and taken as written (an empty piece grants nothing).
std::vector<std::string> allowed_categories(std::span<const std::string> rules);

// All 23 categories, in their fixed order.
std::span<const std::string_view> all_categories();

}  // namespace kavra::guard
