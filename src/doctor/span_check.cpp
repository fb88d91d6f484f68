#include "doctor/span_check.hpp"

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

// The note of the rows in hand: its text and the byte offset of every character, plus
// one past the end; none when it could not be read as UTF-8.
class HeldNote {
  public:
    bool holds(std::string_view source_path) const { return loaded_ && path_ == source_path; }

    void load(std::string_view source_path, const fs::path& file) {
        path_ = std::string(source_path);
        loaded_ = true;
        ingestion::FileBytes read = ingestion::read_note_bytes(file);
        readable_ = read.error.empty() && domain::utf8::is_valid(read.bytes);
        offsets_.clear();
        text_.clear();
        if (!readable_) {
            return;
        }
        text_ = std::move(read.bytes);
        offsets_.reserve(text_.size() + 1);
        for (std::size_t i = 0; i < text_.size(); ++i) {
            // In valid UTF-8 every byte but a continuation byte starts a character.
            if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) {
                offsets_.push_back(i);
            }
        }
        offsets_.push_back(text_.size());
    }

    bool readable() const { return readable_; }
    std::size_t characters() const { return offsets_.size() - 1; }
    std::string_view slice(std::size_t start, std::size_t end) const {
        return std::string_view(text_).substr(offsets_[start], offsets_[end] - offsets_[start]);
    }

  private:
    std::string path_;
    bool loaded_ = false;
    bool readable_ = false;
    std::string text_;
    std::vector<std::size_t> offsets_;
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
    storage::sqlite::Statement statement = connection->prepare(
        "SELECT c.start_char, c.end_char, c.chunk_text, d.source_path FROM chunks c JOIN "
        "documents d ON d.doc_id = c.doc_id WHERE c.lifecycle = 'active' AND d.lifecycle = "
        "'active' ORDER BY d.source_path, c.chunk_index");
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
        if (from > to || to > note.characters()) {
            add_example(result, *source_path);
            continue;
        }
        ++result.checked;
        if (note.slice(from, to) != *text) {
            add_example(result, *source_path);
        }
    }
    return result;
}

}  // namespace lorvane::doctor
