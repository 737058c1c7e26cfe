/*
 * Fits a conversation to what one request may carry, by putting short notes in place of long texts
 * and by removing images. Sizes are counted in bytes and compared with a budget derived from the
 * context window. `hidden_texts` decides what to hide; `shrink_old_results` applies that in place,
 * while `FittedCopy` applies it to a copy kept between calls. `FittedCopy`, `ImagesToDrop` and
 * `WorkingSize` remember facts about blocks by position, so their owner must call `changed` after
 * altering an earlier block and before asking them again.
 */
#include "agent/runtime/request_copy.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace kavra::agent {

namespace {

// Results of the last few calls are what the model is working with right now.
constexpr std::size_t kept_newest_results = 6;
// Both limits are compared strictly with the raw bytes of the text: a result of 200 bytes stays,
// one of 201 may go. The notes for results and pages stay within 200 bytes, so a text already
// hidden is not hidden a second time.
constexpr std::size_t short_result_bytes = 200;
constexpr std::size_t short_file_bytes = 2000;

// Multiplying by 400,000 passes 64 bits once the window exceeds about 4.6 × 10^13, so the product
// is taken in 128 bits. `__extension__` keeps pedantic builds from warning about the type.
__extension__ using WideCount = unsigned __int128;

bool is_block_of(const Json& block, std::string_view type)
{
    if (!block.is_object())
        return false;
    auto it = block.find("type");
    return it != block.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

// The text at a path of object keys, when every step is an object member and the end a text.
std::string* text_at_path(Json& block, std::span<const std::string_view> path)
{
    // The result points into the block itself, so writing through it changes the block, and it is
    // good only while the members along the path stay in place.
    Json* value = &block;
    for (std::string_view key : path) {
        if (!value->is_object())
            return nullptr;
        auto it = value->find(key);
        if (it == value->end())
            return nullptr;
        value = &*it;
    }
    return value->is_string() ? &value->get_ref<std::string&>() : nullptr;
}

// A list would report its number of elements here, which is no member count, so anything but an
// object gives 0.
std::size_t top_member_count(const Json& block)
{
    return block.is_object() ? block.size() : 0;
}

}  // namespace

std::uint64_t context_budget_bytes(std::uint64_t context_window)
{
    // A window of 200,000 gives 200,000 × 400,000 / 128,000 = 625,000 bytes. A window below
    // 16,000, zero included, is raised to it and gives 50,000.
    const WideCount product = static_cast<WideCount>(std::max<std::uint64_t>(context_window, 16000)) * 400000u;
    const WideCount budget = product / 128000u;
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    return budget > most ? most : static_cast<std::uint64_t>(budget);
}

std::uint64_t block_size_bytes(const Json& block)
{
    const std::uint64_t whole = dump_compact(block).size();
    if (!block.is_object())
        return whole;
    auto meta = block.find("meta");
    if (meta == block.end())
        return whole;
    // Only the value of `meta` is taken off; its key and punctuation stay counted.
    // {"type":"text","meta":{"a":1}} is 30 bytes less 7, so 23.
    const std::uint64_t meta_bytes = dump_compact(*meta).size();
    return whole > meta_bytes ? whole - meta_bytes : 0;
}

std::uint64_t conversation_size_bytes(const std::vector<llm::ChatMessage>& messages)
{
    // Only content and blocks count; the role and attachments of a message add nothing.
    std::uint64_t size = 0;
    for (const auto& message : messages) {
        size += message.content.size();
        for (const Json& block : message.blocks)
            size += block_size_bytes(block);
    }
    return size;
}

bool is_result_block(const Json& block)
{
    return is_block_of(block, "tool_result") || is_block_of(block, "web_fetch_tool_result");
}

namespace {

constexpr std::string_view result_note_before = "[результат скрыт, чтобы сберечь контекст: ";
constexpr std::string_view result_note_after = " символов — при необходимости выполни инструмент снова]";
constexpr std::string_view page_note_before = "[текст страницы скрыт, чтобы сберечь контекст: ";
constexpr std::string_view page_note_after = " символов — при необходимости загрузи её снова]";
constexpr std::string_view file_note_before = "[содержимое файла скрыто: ";
constexpr std::string_view file_note_after = " символов]";

// Each path leads from a block to the one text in it that can be hidden. `text_at_path` and
// `copy_with_note` walk the same paths, so they agree on which text is meant.
constexpr std::string_view page_text_path[] = {"content", "content", "source", "data"};
constexpr std::string_view result_text_path[] = {"content"};
constexpr std::string_view file_text_path[] = {"input", "content"};

const std::string* text_at_path(const Json& block, std::span<const std::string_view> path)
{
    // The argument is a non-const lvalue, so this picks the other overload instead of calling
    // itself. That one only reads, and the result is const again, so nothing is written through
    // the cast.
    return text_at_path(const_cast<Json&>(block), path);
}

std::string note_for(std::string_view text, std::string_view before, std::string_view after)
{
    std::string note(before);
    // The note tells characters, while the choice to hide went by bytes: "привет" is 6 characters
    // in 12 bytes. `text::` still names the namespace despite the parameter `text`, because lookup
    // before `::` passes over variables.
    note += std::to_string(text::char_count(text));
    note += after;
    return note;
}

// A copy of `node` with the text at `path` (which is there) replaced by `note`; the text itself
// is never copied.
Json copy_with_note(const Json& node, const std::string_view* path, const std::string_view* end, std::string note)
{
    if (path == end)
        return Json(std::move(note));
    Json out = Json::object();
    // Each level rebuilds one object on the path and copies the members beside it whole. For a
    // written file that is the block, then its `input`, then the note in place of `content`. Keys
    // are unique within an object, so `note` is moved from at most once per level.
    for (auto it = node.begin(); it != node.end(); ++it) {
        if (it.key() == *path)
            out[it.key()] = copy_with_note(*it, path + 1, end, std::move(note));
        else
            out[it.key()] = *it;
    }
    return out;
}

// Where a hidden text sits in its block and the note that stands for it.
struct Hide {
    std::span<const std::string_view> path;
    std::string_view before;
    std::string_view after;
};
// These three live as long as the program, and their addresses serve as identity:
// `FittedCopy::make` compares the pointers to see whether a block is hidden the same way as
// before.
const Hide page_hide{page_text_path, page_note_before, page_note_after};
const Hide result_hide{result_text_path, result_note_before, result_note_after};
const Hide file_hide{file_text_path, file_note_before, file_note_after};

const Hide* hide_of(FittedCopy::Shape::Kind kind)
{
    using Kind = FittedCopy::Shape::Kind;
    switch (kind) {
    case Kind::result:
        return &result_hide;
    case Kind::page:
        return &page_hide;
    case Kind::file:
        return &file_hide;
    case Kind::other:
        break;
    }
    return nullptr;
}

}  // namespace

FittedCopy::Shape FittedCopy::Shape::of(const Json& block)
{
    Shape shape;
    if (is_result_block(block))
        shape.kind = is_block_of(block, "web_fetch_tool_result") ? Kind::page : Kind::result;
    else if (is_block_of(block, "tool_use"))
        shape.kind = Kind::file;
    else
        return shape;
    // The kind is result, page or file here, so `hide_of` does not give null. If the path does not
    // end in a text, `text_bytes` stays empty and the block is not hidden. A call of any tool gets
    // the file kind: input {"content":"abc"} gives 3 bytes, input without a text `content` gives
    // none.
    if (const std::string* text = text_at_path(block, hide_of(shape.kind)->path))
        shape.text_bytes = text->size();
    return shape;
}

namespace {

// Per message and block, how its text is hidden (null: it is sent whole). Until the size fits
// the budget: the long results of all but the newest calls, oldest first, then the long bodies
// of written files (already on disk: the model can read them again if it must). Each hidden
// text lowers the size by its bytes. `shape_of(m, b)` gives the shape of a block.
template<typename ShapeOf>
std::vector<std::vector<const Hide*>> hidden_texts(const std::vector<llm::ChatMessage>& working,
                                                   std::uint64_t budget_bytes, std::uint64_t size_bytes,
                                                   ShapeOf&& shape_of)
{
    using Kind = FittedCopy::Shape::Kind;
    // The table gets the same dimensions as `working`, on the early return too, so callers can
    // index it by message and block without checks.
    std::vector<std::vector<const Hide*>> hidden(working.size());
    for (std::size_t m = 0; m < working.size(); ++m)
        hidden[m].assign(working[m].blocks.size(), nullptr);
    if (size_bytes <= budget_bytes)
        return hidden;

    std::vector<std::pair<std::size_t, std::size_t>> results;
    for (std::size_t m = 0; m < working.size(); ++m)
        for (std::size_t b = 0; b < working[m].blocks.size(); ++b)
            if (const Kind kind = shape_of(m, b).kind; kind == Kind::result || kind == Kind::page)
                results.emplace_back(m, b);
    // With 9 results `old` is 3, so only the first three may be hidden; with 6 or fewer none may.
    // Short results and those without a text count among the 9 as well.
    const std::size_t old = results.size() > kept_newest_results ? results.size() - kept_newest_results : 0;
    for (std::size_t i = 0; i < old && size_bytes > budget_bytes; ++i) {
        auto [m, b] = results[i];
        const FittedCopy::Shape& shape = shape_of(m, b);
        if (shape.text_bytes && *shape.text_bytes > short_result_bytes) {
            hidden[m][b] = hide_of(shape.kind);
            // With a budget of 50,000 and a size of 60,000, hiding a text of 12,000 leaves 48,000
            // and the loop ends. `min` keeps the unsigned size from wrapping when the caller's
            // figure is smaller than the text. The bytes of the note are not added back.
            size_bytes -= std::min<std::uint64_t>(size_bytes, *shape.text_bytes);
        }
    }
    // This pass runs only if hiding results was not enough. It spares no newest calls: a long file
    // body may be hidden even in the last message.
    for (std::size_t m = 0; m < working.size() && size_bytes > budget_bytes; ++m) {
        for (std::size_t b = 0; b < working[m].blocks.size() && size_bytes > budget_bytes; ++b) {
            const FittedCopy::Shape& shape = shape_of(m, b);
            if (shape.kind != Kind::file)
                continue;
            if (shape.text_bytes && *shape.text_bytes > short_file_bytes) {
                hidden[m][b] = &file_hide;
                size_bytes -= std::min<std::uint64_t>(size_bytes, *shape.text_bytes);
            }
        }
    }
    return hidden;
}

// The same, looking at every block afresh.
std::vector<std::vector<const Hide*>> hidden_texts(const std::vector<llm::ChatMessage>& working,
                                                   std::uint64_t budget_bytes, std::uint64_t size_bytes)
{
    // One object is refilled on each call and returned by reference, so a shape is good only until
    // the next call. `hidden_texts` finishes with each shape before asking for another.
    FittedCopy::Shape shape;
    return hidden_texts(working, budget_bytes, size_bytes, [&](std::size_t m, std::size_t b) -> const FittedCopy::Shape& {
        shape = FittedCopy::Shape::of(working[m].blocks[b]);
        return shape;
    });
}

}  // namespace

void shrink_old_results(std::vector<llm::ChatMessage>& working, std::uint64_t budget_bytes)
{
    shrink_old_results(working, budget_bytes, conversation_size_bytes(working));
}

void shrink_old_results(std::vector<llm::ChatMessage>& working, std::uint64_t budget_bytes, std::uint64_t size_bytes)
{
    // The whole decision is made before the first text is replaced, since it rests on the original
    // lengths.
    const auto hidden = hidden_texts(working, budget_bytes, size_bytes);
    for (std::size_t m = 0; m < working.size(); ++m) {
        for (std::size_t b = 0; b < working[m].blocks.size(); ++b) {
            if (const Hide* how = hidden[m][b]) {
                // A block has a `Hide` only if its shape found a text at that same path, so the
                // pointer is not null.
                std::string& text = *text_at_path(working[m].blocks[b], how->path);
                text = note_for(text, how->before, how->after);
            }
        }
    }
}

const std::vector<llm::ChatMessage>& FittedCopy::make(const std::vector<llm::ChatMessage>& working,
                                                      std::uint64_t budget_bytes, std::uint64_t size_bytes)
{
    // What is kept of a message no longer there must not be taken for a message added later.
    notes_.resize(working.size());
    shapes_.resize(working.size());
    // The texts `shrink_old_results` hides, decided on the original, from the shape of each
    // block as it was first seen: only the blocks added or changed since are looked at.
    for (std::size_t m = 0; m < working.size(); ++m) {
        auto& shapes = shapes_[m];
        const auto& blocks = working[m].blocks;
        if (shapes.size() > blocks.size())
            shapes.resize(blocks.size());
        for (std::size_t b = shapes.size(); b < blocks.size(); ++b)
            shapes.push_back(Shape::of(blocks[b]));
    }
    const auto hidden = hidden_texts(working, budget_bytes, size_bytes,
                                     [&](std::size_t m, std::size_t b) -> const Shape& { return shapes_[m][b]; });

    out_.resize(working.size());
    out_hidden_.resize(working.size());
    // New entries start at 0, so a message just added is copied whole, while older ones keep their
    // counts.
    copied_.resize(working.size(), 0);
    for (std::size_t m = 0; m < working.size(); ++m) {
        const llm::ChatMessage& message = working[m];
        llm::ChatMessage& copy = out_[m];
        // Comparing costs far less than copying, and a message's own texts are short.
        if (copy.role != message.role)
            copy.role = message.role;
        if (copy.content != message.content)
            copy.content = message.content;
        copy.attachments = message.attachments;
        auto& notes = notes_[m];
        if (notes.size() < message.blocks.size())
            notes.resize(message.blocks.size());
        auto& was_hidden = out_hidden_[m];
        const std::size_t count = message.blocks.size();
        // The blocks below this index still match the copy. If 10 were copied, `changed` was
        // called from block 7 and there are now 12, then 0 to 6 are copied again only when their
        // hiding differs, and 7 to 11 in any case. The other terms cover a message that has lost
        // blocks.
        const std::size_t copied = std::min({copied_[m], count, copy.blocks.size(), was_hidden.size()});
        copy.blocks.resize(count);
        was_hidden.resize(count, nullptr);
        for (std::size_t b = 0; b < count; ++b) {
            const Hide* how = hidden[m][b];
            if (b < copied && was_hidden[b] == how)
                continue;
            const Json& block = message.blocks[b];
            was_hidden[b] = how;
            if (!how) {
                copy.blocks[b] = block;
                continue;
            }
            // Counting the characters of a long text costs as much as copying it: the note of
            // a block is made once.
            if (!notes[b])
                notes[b] = note_for(*text_at_path(block, how->path), how->before, how->after);
            // The note is passed as a copy, so the kept one serves again if this block is shown
            // and later hidden once more.
            copy.blocks[b] = copy_with_note(block, how->path.data(), how->path.data() + how->path.size(), *notes[b]);
        }
        copied_[m] = count;
    }
    return out_;
}

void FittedCopy::changed(std::size_t message, std::size_t block)
{
    if (message < notes_.size() && notes_[message].size() > block)
        notes_[message].resize(block);
    if (message < shapes_.size() && shapes_[message].size() > block)
        shapes_[message].resize(block);
    // The copy and `out_hidden_` need no cutting: `make` does not rely on their entries from this
    // count on. The count is only lowered, so of several reports between two copies the earliest
    // block decides.
    if (message < copied_.size() && copied_[message] > block)
        copied_[message] = block;
}

void FittedCopy::clear()
{
    // The reference `make` handed out is to `out_`, so its holder sees an empty list from here on.
    // The next `make` builds everything anew.
    notes_.clear();
    shapes_.clear();
    out_.clear();
    out_hidden_.clear();
    copied_.clear();
}

namespace {

bool keeps_picture_for_service(const Json& block, bool service)
{
    if (!service)
        return false;
    auto meta = block.find("meta");
    if (meta == block.end() || !meta->is_object())
        return false;
    auto picture = meta->find("picture");
    // Only the boolean true keeps the picture; a number or a text in its place does not.
    return picture != meta->end() && picture->is_boolean() && picture->get<bool>();
}

bool is_image_to_drop(const Json& block, bool service)
{
    // An `image` that is null counts too, because it is the member itself that gets removed.
    return is_block_of(block, "tool_result") && block.contains("image") && !keeps_picture_for_service(block, service);
}

}  // namespace

bool has_images_to_drop(const std::vector<llm::ChatMessage>& working, bool service)
{
    // Uses the same test as the removal, so the two agree, and stops at the first hit.
    for (const auto& message : working)
        for (const Json& block : message.blocks)
            if (is_image_to_drop(block, service))
                return true;
    return false;
}

bool drop_images_without_vision(std::vector<llm::ChatMessage>& working, bool service)
{
    bool changed = false;
    for (auto& message : working) {
        for (Json& block : message.blocks) {
            if (!is_image_to_drop(block, service))
                continue;
            auto image = block.find("image");
            // Read before the erase, which invalidates the iterator; `content` is looked up after
            // it for the same reason. A null image goes without a notice, as no picture was
            // withheld. A result whose content is not a text gets no notice either.
            const bool had_image = !image->is_null();
            block.erase(image);
            changed = true;
            auto content = block.find("content");
            if (had_image && content != block.end() && content->is_string())
                content->get_ref<std::string&>() += "\n[снимок не отправлен: эта модель не видит картинки]";
        }
    }
    return changed;
}

// The history is looked at only here, so a later change to its images would go unnoticed by `any`.
ImagesToDrop::ImagesToDrop(const std::vector<llm::ChatMessage>& history, bool service)
    : service_(service), in_history_(has_images_to_drop(history, service))
{
}

bool ImagesToDrop::any(const std::vector<Json>& answer)
{
    // The last block looked at may have changed since (it may still have been growing).
    changed(std::min(answer_.empty() ? 0 : answer_.size() - 1, answer.size()));
    // With three blocks known and four in the answer, the third was dropped just above, so blocks
    // 2 and 3 (from zero) are looked at now.
    for (std::size_t i = answer_.size(); i < answer.size(); ++i) {
        const bool holds = is_image_to_drop(answer[i], service_);
        answer_.push_back(holds);
        in_answer_ += holds ? 1 : 0;
    }
    return in_history_ || in_answer_ > 0;
}

void ImagesToDrop::changed(std::size_t block)
{
    // Dropping entries one at a time keeps `in_answer_` equal to the number of true entries left.
    while (answer_.size() > block) {
        in_answer_ -= answer_.back() ? 1 : 0;
        answer_.pop_back();
    }
}

WorkingSize::WorkingSize(const std::vector<llm::ChatMessage>& history)
    : history_bytes_(conversation_size_bytes(history))
{
}

std::uint64_t WorkingSize::measure(const std::vector<Json>& answer)
{
    // The last measured block may have grown since (text streamed into it), so it is measured
    // again with every block after it.
    std::size_t kept = std::min(answer_.size() > 0 ? answer_.size() - 1 : 0, answer.size());
    // A finished block that gained or lost a top-level member is measured again, with everything
    // after it. A change that leaves the member count as it was is not seen here and must be
    // reported through `changed`.
    for (std::size_t i = 0; i < kept; ++i) {
        if (answer_[i].members != top_member_count(answer[i])) {
            kept = i;
            break;
        }
    }
    answer_.resize(kept);
    std::uint64_t size = history_bytes_;
    for (std::size_t i = 0; i < kept; ++i)
        size += answer_[i].bytes;
    // Example: blocks were measured at 100 and 40, the second has grown to 70 and a third of 20
    // was added. Then `kept` is 1, and the sum is the history plus 100 + 70 + 20.
    for (std::size_t i = kept; i < answer.size(); ++i) {
        Measured measured{block_size_bytes(answer[i]), top_member_count(answer[i])};
        size += measured.bytes;
        answer_.push_back(measured);
    }
    return size;
}

}  // namespace kavra::agent
