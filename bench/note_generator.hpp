/*
 * Generates mixed-language Markdown notes and writes them into a folder tree. Every choice of
 * length, block and word draws from one engine with a fixed seed, so a note's text depends on all
 * the draws before it. Each vault starts a new generator and writes its notes in index order, so a
 * smaller vault holds the same first notes as a larger one.
 */
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "domain/utf8.hpp"

namespace lorvane::bench {

// Mixed Chinese and English notes of 2 to 20 KB, the same on every run.
class NoteGenerator {
  public:
    std::string note() {
        // A target in bytes, tested only between blocks, so a note ends at or somewhat above it,
        // by up to the size of its last block.
        const std::size_t target = pick(2'000, 20'000);
        std::string text = "---\ntags: [work, 项目]\nimportance: 4\nstage: digest\n---\n";
        text.append("# ").append(words(3)).append("\n\n");
        while (text.size() < target) {
            // Both bounds are included, so each of the four numbered cases has one chance in ten
            // and the plain paragraph has the other six.
            switch (pick(0, 9)) {
                case 0:
                    text.append("## ").append(chinese(pick(4, 10), false)).append("\n\n");
                    break;
                case 1:
                    text.append("- ")
                        .append(words(5))
                        .append("\n- ")
                        .append(chinese(12, true))
                        .append("\n\n");
                    break;
                case 2:
                    text += "```\n# comment\nlet x = 1;\n```\n\n";
                    break;
                case 3:  // a long paragraph that needs sentence cuts
                    // Thirty rounds with no line break between them, which gives 300 to 900
                    // Chinese characters in one paragraph.
                    for (int i = 0; i < 30; ++i) {
                        text.append(chinese(pick(10, 30), true))
                            .append(words(pick(3, 12)))
                            .append(". ");
                    }
                    text += "\n\n";
                    break;
                default:
                    text.append(chinese(pick(20, 80), true))
                        .append(" ")
                        .append(words(pick(5, 25)))
                        .append(".\n\n");
            }
        }
        return text;
    }

  private:
    // Includes both ends and needs lo <= hi. The distribution is new for each draw, so all state
    // lies in `rng_`, and adding or removing one draw changes everything generated afterwards.
    std::size_t pick(std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_);
    }

    std::string chinese(std::size_t n, bool stop) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) {
            // Yields U+4E00 to U+55D0, characters that each take three bytes in UTF-8, so 20 of
            // them add 60 bytes to the note.
            domain::utf8::append(out, static_cast<char32_t>(0x4E00 + pick(0, 2000)));
            // The last character gets no comma, because the full stop follows it. Without `stop`
            // the test ends early and no number is drawn.
            if (stop && i + 1 < n && pick(0, 15) == 0) {
                out += "，";
            }
        }
        if (stop) {
            out += "。";
        }
        return out;
    }

    std::string words(std::size_t n) {
        static const char* const kWords[] = {"index", "vault", "retrieval", "note",   "chunk",
                                             "the",   "of",    "search",    "answer", "model"};
        std::string out;
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) {
                out += ' ';
            }
            // The bound must match the ten entries of `kWords`, so a change to the list needs a
            // change here.
            out += kWords[pick(0, 9)];
        }
        return out;
    }

    std::mt19937_64 rng_{20240501};
};

// Writes `notes` generated notes into `vault`, spread over `folders` subfolders
// ("folder{i % folders}/note-{i}.md").
inline void write_generated_vault(const std::filesystem::path& vault, int notes, int folders) {
    NoteGenerator generator;
    for (int i = 0; i < notes; ++i) {
        // With 40 folders, note 40 returns to folder0 beside note 0. `folders` must not be zero,
        // as it is the divisor.
        const std::filesystem::path path = vault / ("folder" + std::to_string(i % folders)) /
                                           ("note-" + std::to_string(i) + ".md");
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << generator.note();
    }
}

}  // namespace lorvane::bench
