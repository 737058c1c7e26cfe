/*
 * Builds the instruction text of a run in three steps: pick the folders, read the known file names
 * in each, then join the texts under one shared character budget. Folders go from outermost to
 * innermost, and that order carries through to the output, whose preamble gives nested folders
 * precedence. The same order decides which copy of a repeated text stays and which files get the
 * budget first.
 */
#include "agent/runtime/instructions.hpp"

#include <algorithm>

#include "agent/tools/file_ops.hpp"
#include "core/text.hpp"

namespace kavra::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t total_budget_chars = 60000;
constexpr std::size_t file_cap_chars = 40000;
constexpr std::size_t min_budget_chars = 500;

constexpr const char* instruction_names[] = {"AGENTS.md", "CLAUDE.md", ".claude/CLAUDE.md", "CLAUDE.local.md"};

// Counts a last line without a line break too: "a\nb" and "a\nb\n" both give 2. The empty check
// must come first, because back() needs a character.
std::size_t line_count(std::string_view text)
{
    if (text.empty())
        return 0;
    auto breaks = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    // A final line break starts no line.
    return text.back() == '\n' ? breaks : breaks + 1;
}

}  // namespace

std::vector<fs::path> instruction_folders(const fs::path& project, const std::optional<fs::path>& home, bool remote)
{
    if (remote || !home)
        return {project};
    std::vector<fs::path> folders;
    fs::path folder = project;
    for (;;) {
        // With home /home/u and project /home/u/a/b this collects b, then a, and stops at home. A
        // project outside home climbs until only the root is left, which has no relative path. A
        // project equal to home yields no folders.
        if (folder == *home || !folder.has_relative_path())
            break;
        folders.push_back(folder);
        folder = folder.parent_path();
    }
    std::reverse(folders.begin(), folders.end());
    return folders;
}

std::optional<std::string> compose_instructions(const std::vector<InstructionFile>& files)
{
    if (files.empty())
        return std::nullopt;
    std::string out =
        "Инструкции проекта — файлы из папки проекта и папок выше. Соблюдай их: они главнее общих привычек, "
        "а у вложенной папки — главнее, чем у внешней.";
    std::size_t budget = total_budget_chars;
    for (const auto& file : files) {
        out += "\n\n## " + file.path + "\n";
        // The budget never grows again, so every later file is also listed by path only.
        if (budget < min_budget_chars) {
            out += "(не поместился — прочитай его сам инструментом Read)";
            continue;
        }
        std::size_t cap = std::min(budget, file_cap_chars);
        std::string_view text = file.text;
        std::string_view kept = text;
        bool cut = false;
        if (text::char_count(text) > cap) {
            cut = true;
            // The cut falls back to the last line break within the cap, so no line is shown in
            // part unless the first line alone exceeds the cap.
            auto head = text::take_chars(text, cap);
            auto nl = head.rfind('\n');
            kept = nl == std::string_view::npos ? head : head.substr(0, nl + 1);
        }
        out += text::trim_end(kept);
        if (cut) {
            // The breaks in the kept part equal the full lines shown. With 200 lines and 120 kept,
            // the note says 80 are left and gives offset 121.
            auto k = static_cast<std::size_t>(std::count(kept.begin(), kept.end(), '\n'));
            out += "\n… (это начало файла: дальше ещё " + std::to_string(line_count(text) - k)
                   + " строк — прочитай их сам: Read " + file.path + " с offset " + std::to_string(k + 1) + ")";
        }
        // Headings and notes are not charged. A first file of 40,000 characters leaves 20,000 as
        // the cap of the next.
        budget -= std::min(budget, text::char_count(kept));
    }
    return out;
}

boost::asio::awaitable<std::optional<std::string>> collect_instructions(const FileOps& files, fs::path project,
                                                                        std::optional<fs::path> home, bool remote)
{
    std::vector<InstructionFile> taken;
    for (const auto& folder : instruction_folders(project, home, remote)) {
        for (const char* name : instruction_names) {
            fs::path path = folder / name;
            auto read = files.read(path);
            auto bytes = co_await std::move(read);
            if (!bytes)
                continue;
            std::string_view raw = *bytes;
            if (raw.starts_with("\xEF\xBB\xBF"))
                raw.remove_prefix(3);
            if (!text::is_valid_utf8(raw) || text::is_blank(raw))
                continue;
            std::string content = text::crlf_to_lf(std::string(raw));
            auto trimmed = text::trim(content);
            // Compared after line ends are unified and outer blanks trimmed, so copies differing
            // only in those count as one, and the outermost copy stays.
            bool repeated = std::any_of(taken.begin(), taken.end(),
                                        [&](const InstructionFile& f) { return text::trim(f.text) == trimmed; });
            if (repeated)
                continue;
            taken.push_back(InstructionFile{path.string(), std::move(content)});
        }
    }
    co_return compose_instructions(taken);
}

}  // namespace kavra::agent
