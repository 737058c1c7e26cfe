// A memory store of 2,000 notes (20 in a smoke run) of about 1 KB each in mixed header forms (the
// program's own, flat hand-written keys, quoted values, no header at all) with an index of a line
// for each.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "ext/memory.hpp"
#include "bench_support.hpp"

namespace kavra::bench {

// Member order matters: `home` is declared first, so the scratch folder exists when `memory` is
// given its path. The notes are written after that, in the constructor's body.
struct MemoryStoreFixture {
    static inline const int note_count = full_or_smoke(2000, 20);

    MemoryStoreFixture()
        : home(scratch_folder("kavra-memory-bench"))
        , memory(home)
    {
        std::filesystem::create_directories(home / "memory");
        std::string body;
        // The size counts UTF-8 bytes, two for each Cyrillic letter: the sentence takes 87, so 11
        // copies make 957.
        while (body.size() < 900)
            body += "Пользователь предпочитает краткие ответы и Rust. ";
        std::string index;
        for (int i = 0; i < note_count; ++i) {
            std::string id = "note-" + std::to_string(i);
            std::string text;
            // Forms rotate by number: notes 0 to 3 take one each, and note 4 starts again.
            switch (i % 4) {
            case 0:
                text = "---\nname: " + id + "\ntitle: Заметка " + std::to_string(i)
                    + "\ndescription: \"\"\nmetadata:\n  type: user\n  created: 2024-01-01T00:00:00Z\n"
                      "  updated: 2024-01-02T00:00:00Z\n---\n\n" + body + "\n";
                break;
            case 1:
                // A doubled quote inside single quotes stands for one in YAML, so note 1 is titled
                // Заметка '1'.
                text = "---\ntitle: 'Заметка ''" + std::to_string(i) + "'''\ntype: project\ncreated: 2024-03-01\n"
                       "updated: 2024-03-02 10:20:30\n---\n" + body;
                break;
            case 2:
                // Starts with a UTF-8 byte order mark and ends header lines in CRLF. In YAML the
                // `\t` in double quotes is a tab, and ` # c` is a comment, leaving `d`.
                text = "\xEF\xBB\xBF---\r\ntitle: \"Заметка\\t" + std::to_string(i) + "\"\r\ndescription: d # c\r\n---\r\n"
                    + body;
                break;
            default:
                text = body;
            }
            // Binary mode keeps the bytes as built; the temporary stream closes at the end of the
            // statement.
            std::ofstream(home / "memory" / (id + ".md"), std::ios::binary) << text;
            index += "- [Заметка " + std::to_string(i) + "](" + id + ".md)\n";
        }
        std::ofstream(home / "memory" / "MEMORY.md", std::ios::binary) << index;
        std::ofstream(home / "CLAUDE.md", std::ios::binary) << "Я — Ира.\n";
    }
    ~MemoryStoreFixture() { std::filesystem::remove_all(home); }

    std::filesystem::path home;
    ext::Memory memory;
};

}  // namespace kavra::bench
