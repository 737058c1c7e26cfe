#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "llm/chat_message.hpp"

namespace kavra::agent {

// The request budget in bytes of UTF-8 text for a context window in tokens:
// max(window, 16,000) × 400,000 / 128,000, remainder dropped (at most the largest 64-bit value).
std::uint64_t context_budget_bytes(std::uint64_t context_window);

// The bytes one block costs in a request: its compact JSON less its "meta" written the same way,
// never below 0. Meta travels with the chat, not to the model.
std::uint64_t block_size_bytes(const Json& block);

// The size of a working conversation: every message's content bytes plus its blocks' sizes.
std::uint64_t conversation_size_bytes(const std::vector<llm::ChatMessage>& messages);

// A block the model got back from a tool: "tool_result" or "web_fetch_tool_result".
bool is_result_block(const Json& block);

// Hides the bodies of old tool results, fetched pages and written files behind short notes,
// from the oldest on, until the size fits `budget_bytes`. The newest 6 results, results whose
// content is not a text and texts of at most 200 bytes (2,000 for written files) stay. The size
// is lowered by each replaced text and never measured again, so the copy may stay above budget.
void shrink_old_results(std::vector<llm::ChatMessage>& working, std::uint64_t budget_bytes);
// The same with the size already known (`size_bytes` as `conversation_size_bytes` gives it).
void shrink_old_results(std::vector<llm::ChatMessage>& working, std::uint64_t budget_bytes,
                        std::uint64_t size_bytes);

// The copy `shrink_old_results` makes of a run's working conversation, made step after step
// without copying the texts it hides or counting their characters again: a long run's old
// results are hidden at every step, and copying or counting them would make each step cost
// more than the last. Gives exactly what copying `working` and shrinking the copy gives. The
// copy itself is kept from call to call: a block is copied again only when it changed or its
// text is hidden or shown where it was not, so a step copies what it added. The notes, the
// copies and what is known of each block are kept by the position of the block, so the owner
// reports what changed in `working` since the last copy (a message's role and content are
// compared).
class FittedCopy {
public:
    // The copy, valid until the next call of `make`, `changed` or `clear`.
    const std::vector<llm::ChatMessage>& make(const std::vector<llm::ChatMessage>& working,
                                              std::uint64_t budget_bytes, std::uint64_t size_bytes);
    // The blocks of message `message` from `block` on may differ from the last copy's.
    void changed(std::size_t message, std::size_t block);
    // Any block may differ.
    void clear();

    // What deciding whether to hide a block's text needs to know of the block.
    struct Shape {
        // A tool's result, a fetched page (both hidden oldest first), a call whose input may
        // carry a written file's body, or anything else.
        enum class Kind : std::uint8_t { other, result, page, file };
        Kind kind = Kind::other;
        std::optional<std::uint64_t> text_bytes;  // the text that would be hidden, when there is one

        static Shape of(const Json& block);
    };

private:
    // Per message and block, the note that hides its text, once made.
    std::vector<std::vector<std::optional<std::string>>> notes_;
    // Per message and block, its shape as first seen: a long run's old blocks are not looked
    // into again at every step.
    std::vector<std::vector<Shape>> shapes_;
    // The last copy, and per message and block how its text was hidden there (null: sent
    // whole). Only the blocks below `copied_[m]` of message m are still what the copy holds.
    std::vector<llm::ChatMessage> out_;
    std::vector<std::vector<const void*>> out_hidden_;
    std::vector<std::size_t> copied_;
};

// For a model without vision: removes every tool result's image and says so in its text;
// on the service account a result marked `meta.picture` keeps its image (the service reads it).
// True when anything was removed.
bool drop_images_without_vision(std::vector<llm::ChatMessage>& working, bool service);
// Whether `drop_images_without_vision` would change anything.
bool has_images_to_drop(const std::vector<llm::ChatMessage>& working, bool service);

// Whether one run's working conversation holds an image `drop_images_without_vision` removes,
// from step to step. The history is looked at once; of the answer only the last block, which
// may still grow, and the blocks added since are looked at again. Gives what
// `has_images_to_drop` gives.
class ImagesToDrop {
public:
    ImagesToDrop(const std::vector<llm::ChatMessage>& history, bool service);

    // Whether the history followed by one assistant message with `answer` holds one.
    bool any(const std::vector<Json>& answer);
    // The answer's blocks from `block` on may have changed since they were looked at.
    void changed(std::size_t block);

private:
    bool service_ = false;
    bool in_history_ = false;
    std::vector<bool> answer_;  // per block looked at: whether it holds one
    std::size_t in_answer_ = 0;  // how many of those do
};

// The size of one run's working conversation from step to step. The history and the answer's
// finished blocks are measured once; only the answer's last block, which may still grow, and
// the blocks added since are measured again. Gives what `conversation_size_bytes` gives.
class WorkingSize {
public:
    explicit WorkingSize(const std::vector<llm::ChatMessage>& history);

    // The size of the history followed by one assistant message with no content and `answer`.
    std::uint64_t measure(const std::vector<Json>& answer);
    // The answer's blocks from `block` on may have changed since they were measured.
    void changed(std::size_t block)
    {
        if (answer_.size() > block)
            answer_.resize(block);
    }

private:
    struct Measured {
        std::uint64_t bytes = 0;
        // The number of top-level members when measured: a block gains a member when it is
        // completed after the fact (a thinking block's signature).
        std::size_t members = 0;
    };

    std::uint64_t history_bytes_ = 0;
    std::vector<Measured> answer_;
};

}  // namespace kavra::agent
