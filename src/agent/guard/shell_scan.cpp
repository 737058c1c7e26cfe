/*
 * Holds what one shell-command analysis knows as it goes: the variables the script set, the folder
 * it moved to, the nesting depth and the work budget. Nested states form a chain through parent
 * pointers: lookups walk outwards, and changes stay in the innermost state. The counter and caches
 * are shared along the chain.
 */
#include "agent/guard/shell_scan.hpp"

#include "agent/guard/classifier.hpp"

namespace kavra::guard {

// The size is widened before multiplying, so the product is computed in 64 bits. An input of 1000
// bytes gets 64000 + 1048576 = 1112576.
WorkCounter::WorkCounter(std::size_t input_bytes)
    // Ordinary scripts stay far below this: every level of nesting re-reads only the text of
    // its own substitution, and there are at most seven levels.
    : limit_(static_cast<std::uint64_t>(input_bytes) * 64 + (1u << 20))
{
}

ShellScan::ShellScan(const GuardContext& context, WorkCounter& counter, LinkCache* links, FolderListings* listings)
    : context_(&context)
    , counter_(&counter)
    , links_(links)
    , listings_(listings)
{
}

ShellScan ShellScan::nested() const
{
    ShellScan child(*context_, *counter_, links_, listings_);
    // The child keeps a plain pointer, so the parent must also not be moved while the child is in
    // use.
    child.parent_ = this;
    child.folder_ = folder_;
    child.depth_ = depth_ + 1;
    return child;
}

void ShellScan::set_current_folder(std::string folder)
{
    // Makes a new string instead of changing the shared one, so a nested state's `cd` leaves its
    // parent's folder alone.
    folder_ = std::make_shared<const std::string>(std::move(folder));
}

// The nearest state wins. Null means no state has an entry; a pointer to an empty optional means
// the variable was set but its value is unknown.
const std::optional<std::string>* ShellScan::find_variable(std::string_view name) const
{
    for (const ShellScan* scan = this; scan != nullptr; scan = scan->parent_) {
        const auto it = scan->variables_.find(name);
        if (it != scan->variables_.end())
            return &it->second;
    }
    return nullptr;
}

std::optional<std::string_view> ShellScan::variable(std::string_view name) const
{
    const std::optional<std::string>* value = find_variable(name);
    if (value == nullptr || !value->has_value())
        return std::nullopt;
    // The view points into the stored value, so it must not be kept past a change to that
    // variable.
    return std::string_view(**value);
}

bool ShellScan::knows_variable(std::string_view name) const
{
    return find_variable(name) != nullptr;
}

void ShellScan::set_variable(std::string name, std::string value)
{
    variables_.insert_or_assign(std::move(name), std::optional<std::string>(std::move(value)));
}

void ShellScan::forget_variable(std::string name)
{
    // Stores an empty entry instead of erasing. Erasing would let a parent's value, or
    // lookup_var's default for names such as HOME, show through again.
    variables_.insert_or_assign(std::move(name), std::optional<std::string>());
}

std::optional<std::string> ShellScan::classify(std::string_view name, std::span<const std::string> arguments,
                                               const StdinFeed& feed)
{
    if (context_->classify)
        return context_->classify(name, arguments, feed, *this);
    return classify_command(name, arguments, feed, *this);
}

}  // namespace kavra::guard
