#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kavra {
struct Timing;
}

// The text layer of a PDF, read by poppler in a child process of our own executable, so a crash
// or a hang inside the parser cannot take the program with it. The child is the same program
// started with `pdf_text_mode_argument` first; `main` hands such a start to `run_pdf_text_mode`
// before anything else.
namespace kavra::docs {

inline constexpr std::string_view pdf_text_mode_argument = "--pdf-text";

// How the extractor runs. The limits default to the product's.
struct PdfExtractor {
    // The executable started in the extractor mode.
    std::filesystem::path program;
    std::chrono::seconds cpu_limit{60};
    std::chrono::milliseconds wall_limit{60000};
    std::chrono::milliseconds watch_interval{50};
    std::uint64_t output_cap_bytes = 67'108'864;
    // The child's address space (a resource limit) and, where the sanitizers reserve far more
    // address space than they use, its resident size as watched by the parent.
    std::uint64_t memory_cap_bytes = 2'147'483'648;
};

// The extractor of this program: our own executable ("/proc/self/exe", which still names the
// running file after an update replaced it on disk), or in test builds the program named by
// KAVRA_PDF_EXTRACTOR; the limits from `timing`.
PdfExtractor pdf_extractor(const Timing& timing);

// "PDF не разобрался": the extractor crashed, passed a limit or gave garbage.
extern const std::string_view pdf_fault_text;

// The text of all pages in page order (not tidied), or the Russian message without the path:
// "PDF не читается: {why}" for a file poppler refuses (why: "документ защищён паролем",
// "файл повреждён") or `pdf_fault_text`. Blocks until the child ends or is killed; every wait is
// bounded by the wall-clock limit, and no child is left behind.
Result<std::string> pdf_text(std::string_view bytes, const PdfExtractor& extractor);

// The extractor mode: when `argv[1]` is `pdf_text_mode_argument`, reads a PDF from standard
// input, writes its text to standard output and gives the exit code; otherwise none and
// nothing happens.
std::optional<int> run_pdf_text_mode(int argc, char** argv);

}  // namespace kavra::docs
