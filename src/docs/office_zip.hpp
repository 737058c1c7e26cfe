#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

// An Office package (a ZIP archive) opened over bytes held in memory, read through libzip with
// budgets against archives crafted to inflate without end.
namespace kavra::docs {

// The budgets one extraction reads under. The defaults are the product's; tests lower them.
struct ZipBudget {
    std::uint64_t max_entries = 20'000;
    // A part is cut after this many bytes.
    std::uint64_t part_cut_bytes = 67'108'864;
    // Inflated bytes over all parts one archive reads.
    std::uint64_t total_bytes = 268'435'456;
    // A part larger than this that inflates more than `max_ratio`-fold refuses the package.
    std::uint64_t ratio_floor_bytes = 1'048'576;
    std::uint64_t max_ratio = 200;
};

// "файл повреждён или это не документ Office"
extern const std::string_view not_office_text;

// One archive. Holds a view of the bytes it was opened over: they must outlive it. Not
// thread-safe (reads count against its budget); cheap to move.
class OfficeZip {
public:
    // Opens `bytes` as a ZIP archive. Fails with `not_office_text` when libzip refuses them,
    // or with the entry-count text when the archive holds more entries than the budget allows.
    static Result<OfficeZip> open(std::string_view bytes, ZipBudget budget = {});

    OfficeZip(OfficeZip&&) noexcept;
    OfficeZip& operator=(OfficeZip&&) noexcept;
    ~OfficeZip();

    // Entry names in the order the archive stores them, decoded as UTF-8 when flagged or valid,
    // else as code page 437; a name that cannot be had is skipped.
    std::vector<std::string> entry_names() const;

    // The text of the entry with exactly this (decoded) name: none when there is no such entry,
    // when it cannot be read (an unknown method, encryption, a damaged stream or CRC) or when its
    // bytes are not UTF-8. At most the cut is read; a cut inside a character gives none. Fails,
    // refusing the whole package, when the part passes the ratio or the archive's total budget
    // (by its declared size or by the bytes that really come).
    Result<std::optional<std::string>> read_part(std::string_view name);

    // A part read as by `read_part`, with word of whether the entry held more than the cut.
    struct PartReading {
        std::optional<std::string> text;  // none as for `read_part`; none too when `cut`
        bool cut = false;                 // the entry is longer than the cut (declared or read)
    };
    // `read_part` for a caller that must have a part whole: an entry longer than the cut is
    // reported as cut instead of being given in part.
    Result<PartReading> read_part_reporting_cut(std::string_view name);

private:
    Result<PartReading> read_entry(std::string_view name, bool report_cut);

    struct Impl;
    explicit OfficeZip(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kavra::docs
