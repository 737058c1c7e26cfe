#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/guard/guard_context.hpp"

namespace kavra::guard {

// Reasons of the analysis itself.
inline constexpr std::string_view kTooDeepReason = "слишком глубоко вложенные команды";
inline constexpr std::string_view kTooComplexReason = "слишком сложная команда для проверки";

// Deepest nesting level that is still analysed; a deeper script gives kTooDeepReason.
inline constexpr int kMaxNestingDepth = 6;

// What is known about a simple command's standard input.
class LinkCache;
class FolderListings;

struct StdinFeed {
    enum class Kind {
        nothing,  // the terminal
        piped,    // the output of the previous command, content unknown
        file,     // an input redirection from a file
        text,     // known text: a here-document, a here-string or a known pipe output
    };
    Kind kind = Kind::nothing;
    std::string text;  // for Kind::text
};

// One simple command found by the scanner.
struct SimpleCommand {
    enum class Kind {
        command,
        arithmetic,    // "(( … ))": no reasons of its own, substitutions are still scanned
        case_pattern,  // a pattern of a `case` arm: likewise
    };
    std::string text;  // trimmed, as written; a here-document marker is "<<" + delimiter
    std::optional<std::string> heredoc;
    bool piped = false;
    bool expands_heredoc = false;
    Kind kind = Kind::command;
};

// Characters examined by one analysis, at every nesting level together. Past the limit the
// analysis stops and gives kTooComplexReason, so hostile text cannot make it slow.
class WorkCounter {
public:
    explicit WorkCounter(std::size_t input_bytes);
    void charge(std::size_t characters) { work_ += characters; }
    bool exhausted() const { return work_ > limit_; }
    std::uint64_t work() const { return work_; }
    std::uint64_t limit() const { return limit_; }
    // Room left for text made by variable expansion; expansion stops using known values
    // when it would overrun it.
    std::uint64_t room() const { return work_ >= limit_ ? 0 : limit_ - work_; }

private:
    std::uint64_t work_ = 0;
    std::uint64_t limit_ = 0;
};

// The state of one shell-command analysis. A nested state (for a substitution or a script
// inside a command) sees its parent's variables through an overlay, so making one costs
// nothing in the size of the parent; whatever it changes stays inside it. A nested state
// must not outlive its parent.
class ShellScan {
public:
    // `links` and `listings`, when given, remember the file system's answers for the whole
    // analysis (links followed, folders listed for globs); they must outlive the state and
    // every nested one. Without `listings` a glob is judged by its literal parts only.
    ShellScan(const GuardContext& context, WorkCounter& counter, LinkCache* links = nullptr,
              FolderListings* listings = nullptr);
    ShellScan(const ShellScan&) = delete;
    ShellScan& operator=(const ShellScan&) = delete;
    ShellScan(ShellScan&&) = default;

    ShellScan nested() const;

    const GuardContext& context() const { return *context_; }
    WorkCounter& counter() const { return *counter_; }
    LinkCache* links() const { return links_; }
    FolderListings* listings() const { return listings_; }
    int depth() const { return depth_; }

    // The folder selected by `cd`, or nullptr while relative paths resolve against the
    // project folder.
    const std::string* current_folder() const { return folder_.get(); }
    void set_current_folder(std::string folder);

    // A variable set by the script: its value, or nothing when the script never set it or
    // made its value unknown.
    std::optional<std::string_view> variable(std::string_view name) const;
    bool knows_variable(std::string_view name) const;
    void set_variable(std::string name, std::string value);
    void forget_variable(std::string name);

    std::optional<std::string> classify(std::string_view name, std::span<const std::string> arguments,
                                        const StdinFeed& feed);

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    const std::optional<std::string>* find_variable(std::string_view name) const;

    const GuardContext* context_;
    WorkCounter* counter_;
    LinkCache* links_;
    FolderListings* listings_;
    const ShellScan* parent_ = nullptr;
    std::shared_ptr<const std::string> folder_;
    std::unordered_map<std::string, std::optional<std::string>, Hash, std::equal_to<>> variables_;
    int depth_ = 0;
};

// The reasons of a script in the given state, with repetitions: those of its embedded
// scripts first, then those of its simple commands in order. Deeper than six levels it gives
// only "слишком глубоко вложенные команды". The checks of one command call it for the scripts
// a command runs (`bash -c`, a variable's value run as a command); it is made in
// shell_script.cpp, which calls those checks in turn.
std::vector<std::string> scan_script(std::string_view script, ShellScan& scan);

}  // namespace kavra::guard
