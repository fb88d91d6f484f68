#include "doctor/span_check.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "domain/error.hpp"
#include "domain/utf8.hpp"
#include "ingestion/vault/note_file.hpp"
#include "storage/sqlite/connection.hpp"

namespace lorvane::doctor {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxExamples = 3;

bool starts_character(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
}

// The note of the rows in hand, or none when it could not be read as UTF-8. Its chunks
// usually come in order and overlap little, so a cursor that walks from one character
// offset to the next finds each span without an index of every character.
class HeldNote {
  public:
    enum class Span { Matches, Differs, OutOfRange };

    bool holds(std::string_view source_path) const { return loaded_ && path_ == source_path; }

    void load(std::string_view source_path, const fs::path& file) {
        path_ = std::string(source_path);
        loaded_ = true;
        ingestion::FileBytes read = ingestion::read_note_bytes(file);
        readable_ = read.error.empty() && domain::utf8::is_valid(read.bytes);
        text_ = readable_ ? std::move(read.bytes) : std::string();
        characters_.reset();
        cursor_char_ = 0;
        cursor_byte_ = 0;
    }

    bool readable() const { return readable_; }

    // The characters [start, end) (start <= end) against `text`. Equal bytes that end on a
    // character boundary hold as many characters as the text, so a match lets the cursor
    // jump to the end, and only a span that differs needs the note's length.
    Span compare(std::size_t start, std::size_t end, std::string_view text) {
        const std::optional<std::size_t> from = byte_offset(start);
        if (!from) {
            return Span::OutOfRange;
        }
        const std::size_t to = *from + text.size();
        if (to <= text_.size() && std::string_view(text_).substr(*from, text.size()) == text &&
            (to == text_.size() || starts_character(text_[to])) &&
            static_cast<std::size_t>(std::count_if(text.begin(), text.end(), starts_character)) ==
                end - start) {
            cursor_char_ = end;
            cursor_byte_ = to;
            return Span::Matches;
        }
        return end > characters() ? Span::OutOfRange : Span::Differs;
    }

  private:
    std::size_t characters() {
        if (!characters_) {
            characters_ = static_cast<std::size_t>(
                std::count_if(text_.begin(), text_.end(), starts_character));
        }
        return *characters_;
    }

    // The byte where `character` starts (the text's size for the end); none past the end.
    std::optional<std::size_t> byte_offset(std::size_t character) {
        while (cursor_char_ < character) {
            if (cursor_byte_ == text_.size()) {
                return std::nullopt;
            }
            ++cursor_byte_;
            while (cursor_byte_ < text_.size() && !starts_character(text_[cursor_byte_])) {
                ++cursor_byte_;
            }
            ++cursor_char_;
        }
        while (cursor_char_ > character) {
            --cursor_byte_;
            while (!starts_character(text_[cursor_byte_])) {
                --cursor_byte_;
            }
            --cursor_char_;
        }
        return cursor_byte_;
    }

    std::string path_;
    bool loaded_ = false;
    bool readable_ = false;
    std::string text_;
    std::optional<std::size_t> characters_;
    std::size_t cursor_char_ = 0;  // the character that starts at cursor_byte_
    std::size_t cursor_byte_ = 0;
};

std::optional<std::int64_t> position(const storage::sqlite::Row& row, std::string_view column) {
    try {
        return row.optional_integer(column);
    } catch (const domain::AppError&) {
        return std::nullopt;
    }
}

void add_example(SpanCheckResult& result, std::string_view source_path) {
    ++result.mismatches;
    if (result.examples.size() < kMaxExamples) {
        result.examples.emplace_back(source_path);
    }
}

}  // namespace

SpanCheckResult check_chunk_spans(const storage::SqliteStore& store, const fs::path& vault) {
    SpanCheckResult result;
    auto connection = store.acquire();
    // Table order: a sequential scan, several times faster than visiting the chunks by
    // path through the indexes. A note's chunks are written together, so they arrive
    // together; a note whose chunks are apart is simply read again.
    storage::sqlite::Statement statement = connection->prepare(
        "SELECT c.start_char, c.end_char, c.chunk_text, d.source_path FROM chunks c JOIN "
        "documents d ON d.doc_id = c.doc_id WHERE c.lifecycle = 'active' AND d.lifecycle = "
        "'active'");
    HeldNote note;
    while (statement.step()) {
        const storage::sqlite::Row row = statement.row();
        ++result.rows;
        const auto text = row.text_if_readable("chunk_text");
        const auto source_path = row.text_if_readable("source_path");
        if (!text || !source_path) {
            continue;
        }
        const auto start = position(row, "start_char");
        const auto end = position(row, "end_char");
        if (!start || !end) {
            ++result.mismatches;
            continue;
        }
        if (!note.holds(*source_path)) {
            const fs::path source(*source_path);
            note.load(*source_path, source.is_absolute() ? source : vault / source);
        }
        if (!note.readable()) {
            ++result.missing;
            continue;
        }
        const auto from = static_cast<std::uint64_t>(std::max<std::int64_t>(*start, 0));
        const auto to = static_cast<std::uint64_t>(std::max<std::int64_t>(*end, 0));
        const HeldNote::Span span =
            from > to ? HeldNote::Span::OutOfRange : note.compare(from, to, *text);
        if (span != HeldNote::Span::OutOfRange) {
            ++result.checked;
        }
        if (span != HeldNote::Span::Matches) {
            add_example(result, *source_path);
        }
    }
    return result;
}

}  // namespace lorvane::doctor
