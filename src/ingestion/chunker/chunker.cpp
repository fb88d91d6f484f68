/*
 * Cuts a Markdown text into chunks sized by estimated tokens, each tied to the headings above it.
 * The text is decoded once, split into sections at accepted headings, and each section into units:
 * paragraphs, or sentences and token windows where a paragraph is too long. Units are then packed
 * up to the target, with some trailing units repeated in the next chunk, and small chunks may
 * finally be merged with their successors. All stages pass half-open character ranges over the
 * same decoded body, so chunk text is cut from the original bytes and not reassembled.
 */
#include "ingestion/chunker/chunker.hpp"

#include <algorithm>
#include <utility>

#include "config_store/app_config.hpp"
#include "domain/token_estimate.hpp"
#include "domain/utf8.hpp"

namespace lorvane::ingestion {

namespace {

// The body decoded once: every range below is a range of these characters, and a text
// is cut from the original bytes only when a chunk is emitted or merged.
class Body {
  public:
    // Records where each character starts. For "aé" the offsets are 0, 1 and, as the closing
    // entry, 3. The text is only viewed, so it must outlive this object.
    explicit Body(std::string_view text) : text_(text) {
        chars_.reserve(text.size());
        bytes_.reserve(text.size() + 1);
        for (std::size_t pos = 0; pos < text.size();) {
            bytes_.push_back(pos);
            const auto byte = static_cast<unsigned char>(text[pos]);
            if (byte < 0x80) {
                chars_.push_back(byte);
                ++pos;
            } else {
                // decode moves pos past the character, which is what advances the loop here.
                chars_.push_back(domain::utf8::decode(text, pos));
            }
        }
        bytes_.push_back(text.size());
    }

    std::size_t size() const { return chars_.size(); }
    char32_t operator[](std::size_t i) const { return chars_[i]; }

    // The closing offset lets end equal size(), so the last character needs no special case.
    std::string_view cut(std::size_t begin, std::size_t end) const {
        return text_.substr(bytes_[begin], bytes_[end] - bytes_[begin]);
    }

    std::size_t estimate(std::size_t begin, std::size_t end) const {
        domain::TokenTally tally;
        for (std::size_t i = begin; i < end; ++i) {
            tally.add(chars_[i]);
        }
        return tally.tokens();
    }

    // An empty range counts as blank.
    bool blank(std::size_t begin, std::size_t end) const {
        return std::all_of(chars_.begin() + static_cast<std::ptrdiff_t>(begin),
                           chars_.begin() + static_cast<std::ptrdiff_t>(end),
                           [](char32_t c) { return domain::is_space(c); });
    }

    // Narrows [begin, end) past white space at both ends.
    void trim(std::size_t& begin, std::size_t& end) const {
        while (begin < end && domain::is_space(chars_[begin])) {
            ++begin;
        }
        while (end > begin && domain::is_space(chars_[end - 1])) {
            --end;
        }
    }

    // Whether [begin, end) holds `a` three times in a row.
    bool has_triple(std::size_t begin, std::size_t end, char32_t a) const {
        // Written as i + 2 < end because end - 2 would wrap around for ranges shorter than two.
        for (std::size_t i = begin; i + 2 < end; ++i) {
            if (chars_[i] == a && chars_[i + 1] == a && chars_[i + 2] == a) {
                return true;
            }
        }
        return false;
    }

  private:
    std::string_view text_;
    std::vector<char32_t> chars_;
    std::vector<std::size_t> bytes_;  // byte offset of each character, then the size
};

// A stretch of the body under one set of headings. It starts with its own heading line, and the
// path is empty for text before the first heading.
struct Section {
    std::optional<std::string> heading_path;
    std::size_t start = 0;
    std::size_t end = 0;
};

// The smallest piece the packer handles. It is never divided further, and its token count is the
// estimate for exactly this range.
struct TextUnit {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t tokens = 0;
};

struct Heading {
    std::size_t level = 0;
    std::string text;
};

bool is_emphasis_mark(char32_t c) {
    return c == '*' || c == '_' || c == '`' || c == '~';
}

bool is_full_width_stop(char32_t c) {
    return c == U'。' || c == U'！' || c == U'？';
}

// These marks end a sentence whatever follows, since text using them is commonly written without
// spaces.
bool ends_sentence_always(char32_t c) {
    return is_full_width_stop(c) || c == U'；';
}

// These need white space or the end of the range after them, so "3.14" stays in one piece.
bool ends_sentence_before_space(char32_t c) {
    return c == '.' || c == '!' || c == '?';
}

// The heading that the line [begin, end) opens, if it is an accepted one.
std::optional<Heading> accepted_heading(const Body& body, std::size_t begin, std::size_t end,
                                        std::uint64_t max_chars) {
    std::size_t i = begin;
    while (i < end && domain::is_space(body[i])) {
        ++i;
    }
    const std::size_t hashes = i;
    while (i < end && body[i] == '#') {
        ++i;
    }
    const std::size_t level = i - hashes;
    // "## x" passes with level 2. "#x", seven hashes, and hashes with nothing after them are all
    // refused.
    if (level < 1 || level > 6 || i >= end || body[i] != ' ') {
        return std::nullopt;
    }
    std::size_t from = i;
    std::size_t to = end;
    body.trim(from, to);
    // Emphasis is stripped between two trims: "## ** Setup **" first loses the marks, then the
    // spaces they enclosed, leaving "Setup". Marks inside the text stay.
    while (from < to && is_emphasis_mark(body[from])) {
        ++from;
    }
    while (to > from && is_emphasis_mark(body[to - 1])) {
        --to;
    }
    body.trim(from, to);
    // The length is measured in characters after stripping. A heading made only of marks ends up
    // empty and is refused.
    if (from == to || to - from > max_chars) {
        return std::nullopt;
    }
    // Three backticks or tildes in a row look like a code fence, not a title.
    if (body.has_triple(from, to, '`') || body.has_triple(from, to, '~')) {
        return std::nullopt;
    }
    if (body[from] == '#' ||
        (to - from >= 2 && body[from] == '/' && (body[from + 1] == '/' || body[from + 1] == '*'))) {
        return std::nullopt;
    }
    std::size_t stops = 0;
    for (std::size_t k = from; k < to; ++k) {
        stops += is_full_width_stop(body[k]) ? 1 : 0;
    }
    // Three full-width stops mean running text that happens to begin with a hash.
    if (stops >= 3) {
        return std::nullopt;
    }
    return Heading{level, std::string(body.cut(from, to))};
}

std::string join_headings(const std::vector<Heading>& open) {
    std::string path;
    for (const Heading& heading : open) {
        if (!path.empty()) {
            path += " > ";
        }
        path += heading.text;
    }
    return path;
}

// The sections returned are in order, adjoin each other and together cover the whole body, so no
// character is lost between them.
std::vector<Section> split_sections(const Body& body, std::uint64_t heading_max_chars) {
    std::vector<Section> sections;
    std::vector<Heading> open;
    std::optional<std::string> path;
    std::size_t start = 0;
    std::size_t line = 0;
    const std::size_t n = body.size();
    // Runs one step past the last character so that a final line without a line feed is handled
    // like the others.
    for (std::size_t i = 0; i <= n; ++i) {
        if (i < n && body[i] != '\n') {
            continue;
        }
        std::size_t line_end = i;
        // A carriage return is dropped only when a line feed follows it.
        if (i < n && line_end > line && body[line_end - 1] == '\r') {
            --line_end;
        }
        if (line < n) {
            if (auto heading = accepted_heading(body, line, line_end, heading_max_chars)) {
                // The text so far is closed under the old path before the path changes. Nothing is
                // added when the heading stands right at the section's start.
                if (start < line) {
                    sections.push_back({path, start, line});
                }
                // Closes headings of the same or a deeper level, so the levels left open strictly
                // increase. With "# A" and "## B" open, "## C" gives "A > C", and "# D" gives just
                // "D".
                while (!open.empty() && open.back().level >= heading->level) {
                    open.pop_back();
                }
                open.push_back(std::move(*heading));
                path = join_headings(open);
                start = line;
            }
        }
        line = i + 1;
    }
    if (start < n) {
        sections.push_back({std::move(path), start, n});
    }
    return sections;
}

// Windows of at most `limit` tokens, filled one character at a time; a window holds at
// least one character even when that character alone exceeds the limit.
void hard_split_by_tokens(const Body& body, std::size_t begin, std::size_t end, std::uint64_t limit,
                          std::vector<TextUnit>& units) {
    domain::TokenTally tally;
    std::size_t window = begin;
    for (std::size_t i = begin; i < end; ++i) {
        // The character is counted on a copy first, so the tally of the window before it is still
        // at hand if the limit is passed.
        domain::TokenTally grown = tally;
        grown.add(body[i]);
        // The first test lets a window take its first character whatever it costs; without it, an
        // empty window would be emitted when that character exceeds the limit.
        if (i > window && grown.tokens() > limit) {
            units.push_back({window, i, tally.tokens()});
            window = i;
            grown = domain::TokenTally{};
            grown.add(body[i]);
        }
        tally = grown;
    }
    if (window < end) {
        units.push_back({window, end, tally.tokens()});
    }
}

// Cuts after each sentence end, so the space that follows opens the next piece: "Hi. Go!" gives
// "Hi." and " Go!". Each piece then goes through the token split, which leaves it whole if it fits
// the limit.
void split_sentences(const Body& body, std::size_t begin, std::size_t end, std::uint64_t limit,
                     std::vector<TextUnit>& units) {
    std::size_t start = begin;
    auto sentence = [&](std::size_t stop) {
        if (!body.blank(start, stop)) {
            hard_split_by_tokens(body, start, stop, limit, units);
        }
        // Moves on for blank pieces too, which are dropped and not joined to the next sentence.
        start = stop;
    };
    for (std::size_t i = begin; i < end; ++i) {
        const char32_t c = body[i];
        if (ends_sentence_always(c) ||
            (ends_sentence_before_space(c) && (i + 1 == end || domain::is_space(body[i + 1])))) {
            sentence(i + 1);
        }
    }
    // Text after the last sentence end still forms a piece.
    if (start < end) {
        sentence(end);
    }
}

void add_paragraph(const Body& body, std::size_t begin, std::size_t end,
                   const ChunkSettings& settings, std::vector<TextUnit>& units) {
    if (body.blank(begin, end)) {
        return;
    }
    const std::size_t tokens = body.estimate(begin, end);
    // Compared with the maximum, not the target: a paragraph between the two stays whole and may
    // make a chunk larger than the target.
    if (tokens <= settings.max_tokens) {
        units.push_back({begin, end, tokens});
    } else {
        split_sentences(body, begin, end, settings.max_tokens, units);
    }
}

// Paragraphs end at a line feed directly followed by another; CRLF blank lines and
// lines of spaces do not count.
std::vector<TextUnit> section_units(const Body& body, const Section& section,
                                    const ChunkSettings& settings) {
    std::vector<TextUnit> units;
    std::size_t start = section.start;
    for (std::size_t i = section.start; i + 1 < section.end; ++i) {
        // In "a\n\nb" the first paragraph is [0, 1) and the next starts at 3. With a third line
        // feed, the extra one becomes the start of the next paragraph.
        if (body[i] == '\n' && body[i + 1] == '\n') {
            add_paragraph(body, start, i, settings, units);
            start = i + 2;
            ++i;
        }
    }
    // Takes the rest of the section. After a closing blank line this range is empty and is dropped
    // as blank.
    add_paragraph(body, start, section.end, settings, units);
    return units;
}

// Gathers the units of a section into chunks and appends them to the caller's list. It keeps
// references to the body, the settings and that list, so all three must outlive it.
class Packer {
  public:
    Packer(const Body& body, const ChunkSettings& settings, std::vector<ChunkDraft>& out)
        : body_(body), settings_(settings), out_(out) {
        // Capped below the target so that repeated units alone cannot fill a chunk. A target of
        // zero is handled apart because subtracting one would wrap around.
        overlap_ = settings.target_tokens == 0
                       ? 0
                       : std::min(settings.overlap_tokens, settings.target_tokens - 1);
    }

    // The gathered units are local to the call, so neither a chunk nor its overlap reaches across
    // a section boundary.
    void pack(const Section& section, const std::vector<TextUnit>& units) {
        std::vector<TextUnit> current;
        std::uint64_t sum = 0;
        for (const TextUnit& unit : units) {
            // With a target of 100, units of 60 and 15 are emitted when one of 40 arrives, since
            // 115 is too much. With an overlap of 20 the 15 is kept, and the next chunk starts at
            // 55.
            if (!current.empty() && sum + unit.tokens > settings_.target_tokens) {
                emit(section, current);
                sum = keep_overlap(current, unit.tokens);
            }
            current.push_back(unit);
            sum += unit.tokens;
        }
        if (!current.empty()) {
            emit(section, current);
        }
    }

  private:
    // Keeps the longest run of trailing units within the overlap, unless repeating it
    // would crowd out the next unit; returns the sum of what stays.
    std::uint64_t keep_overlap(std::vector<TextUnit>& current, std::uint64_t next_tokens) const {
        std::size_t taken = 0;
        std::uint64_t sum = 0;
        // Goes backwards and stops at the first unit that does not fit, so what is kept is an
        // unbroken tail that joins on to the next unit.
        for (std::size_t k = current.size(); k-- > 0;) {
            if (sum + current[k].tokens > overlap_) {
                break;
            }
            sum += current[k].tokens;
            ++taken;
        }
        // The first test matters only for a target of zero, given the cap on the overlap. The
        // second drops the overlap when it would push the chunk over the maximum: with a maximum
        // of 120, a kept 15 gives way to a next unit of 110.
        if (sum >= settings_.target_tokens || sum + next_tokens > settings_.max_tokens) {
            current.clear();
            return 0;
        }
        current.erase(current.begin(), current.end() - static_cast<std::ptrdiff_t>(taken));
        return sum;
    }

    void emit(const Section& section, const std::vector<TextUnit>& current) {
        const std::size_t start = current.front().start;
        const std::size_t end = current.back().end;
        // A token window can consist of white space alone, and a chunk of nothing else is dropped.
        if (body_.blank(start, end)) {
            return;
        }
        ChunkDraft chunk;
        chunk.text = std::string(body_.cut(start, end));
        chunk.heading_path = section.heading_path;
        // Counted again over the whole range, because the line feeds between the units belong to
        // the text but not to the units' own counts.
        chunk.token_count = body_.estimate(start, end);
        // Positions count characters of the decoded body, not bytes.
        chunk.start_char = start;
        chunk.end_char = end;
        out_.push_back(std::move(chunk));
    }

    const Body& body_;
    const ChunkSettings& settings_;
    std::vector<ChunkDraft>& out_;
    std::uint64_t overlap_ = 0;
};

// Goes from left to right and lets a chunk below the minimum absorb its successor. Only the
// earlier chunk's size is tested, so a small last chunk stays if the one before it is large
// enough. The result keeps the earlier chunk's heading path, even when the two come from different
// sections.
std::vector<ChunkDraft> merge_small(const Body& body, std::vector<ChunkDraft> chunks,
                                    const ChunkSettings& settings) {
    std::vector<ChunkDraft> merged;
    merged.reserve(chunks.size());
    for (ChunkDraft& chunk : chunks) {
        if (!merged.empty()) {
            ChunkDraft& last = merged.back();
            if (last.token_count < settings.min_tokens &&
                last.token_count + chunk.token_count <= settings.max_tokens) {
                last.end_char = chunk.end_char;
                // Cutting the joint range afresh means that an overlap shared by the two chunks
                // appears only once.
                last.text = std::string(body.cut(last.start_char, last.end_char));
                last.token_count = body.estimate(last.start_char, last.end_char);
                // The grown chunk stays last, so it can absorb further ones until it reaches the
                // minimum.
                continue;
            }
        }
        merged.push_back(std::move(chunk));
    }
    return merged;
}

}  // namespace

ChunkSettings chunk_settings(const config_store::AppConfig& config) {
    // The values are matched by position, so their order must follow the fields of ChunkSettings.
    return ChunkSettings{config.chunk_target_tokens, config.chunk_max_tokens,
                         config.chunk_overlap_tokens, config.chunk_min_tokens,
                         config.heading_max_chars};
}

std::vector<ChunkDraft> chunk_markdown(std::string_view text, const ChunkSettings& settings) {
    const Body body(text);
    // Empty text and text of white space alone give no chunks.
    if (body.blank(0, body.size())) {
        return {};
    }
    std::vector<ChunkDraft> chunks;
    // The packer writes into this vector by reference, so merging waits until every section is
    // packed.
    Packer packer(body, settings, chunks);
    for (const Section& section : split_sections(body, settings.heading_max_chars)) {
        packer.pack(section, section_units(body, section, settings));
    }
    if (settings.min_tokens > 0) {
        chunks = merge_small(body, std::move(chunks), settings);
    }
    // Numbered last, so that the indexes run from 0 without gaps after merging.
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        chunks[i].chunk_index = i;
    }
    return chunks;
}

}  // namespace lorvane::ingestion
