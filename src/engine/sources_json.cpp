/*
 * Writes the JSON by hand into one growing string, so the keys come out in the order of the calls
 * in `append_source`. The JSON library is used for string values alone, where escaping matters.
 * Numbers go through `append_number`, which decides between null and a floating-point text.
 */
#include "engine/sources_json.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lorvane::engine {

namespace {

void append_string(std::string& out, std::string_view text) {
    // The replace handler is what keeps this from throwing: by default `dump` raises an error on
    // ill-formed UTF-8. The -1 keeps the output on one line, and false leaves non-ASCII characters
    // unescaped.
    out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_optional_string(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        append_string(out, *text);
    } else {
        out += "null";
    }
}

// Shortest text at the value's own precision, so 0.1f stays 0.1.
template <class Float>
void append_number(std::string& out, std::optional<Float> value) {
    // JSON has no NaN or infinity, and `to_chars` would write them as bare words that a parser
    // rejects.
    if (!value || !std::isfinite(*value)) {
        out += "null";
        return;
    }
    // The longest shortest-form double takes 24 characters, as in -1.7976931348623157e+308, so the
    // conversion cannot run out of room and its error code is not checked.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, *value);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    out += text;
    // A whole number keeps a fraction so it reads back as a floating-point value.
    if (text.find_first_of(".e") == std::string_view::npos) {
        // 3.0 converts to "3" and becomes "3.0"; 1e+20 already has an exponent and stays as it is.
        out += ".0";
    }
}

// Keys are written without escaping, so they must be plain literals free of quotes and
// backslashes.
void append_key(std::string& out, std::string_view key, bool first = false) {
    if (!first) {
        out += ',';
    }
    out += '"';
    out += key;
    out += "\":";
}

void append_source(std::string& out, const retrieval::ContextSource& source) {
    out += '{';
    // The first key leaves out the leading comma; a key put in front of this one has to take over
    // the flag.
    append_key(out, "source_id", true);
    append_string(out, source.source_id);
    append_key(out, "chunk_id");
    append_string(out, source.chunk_id);
    append_key(out, "doc_id");
    append_string(out, source.doc_id);
    append_key(out, "source_title");
    append_string(out, source.source_title);
    append_key(out, "source_path");
    append_string(out, source.source_path);
    append_key(out, "source_uri");
    append_optional_string(out, source.source_uri);
    append_key(out, "source_type");
    append_string(out, source.source_type);
    append_key(out, "knowledge_stage");
    append_string(out, source.knowledge_stage);
    append_key(out, "importance");
    out += std::to_string(source.importance);
    append_key(out, "tags");
    out += '[';
    for (std::size_t i = 0; i < source.tags.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        append_string(out, source.tags[i]);
    }
    out += ']';
    append_key(out, "heading_path");
    append_optional_string(out, source.heading_path);
    // The stored names differ from the fields here: `doc_time` holds `date`, `source_time` holds
    // `modified_at`.
    append_key(out, "doc_time");
    append_string(out, source.date);
    append_key(out, "source_time");
    append_string(out, source.modified_at);
    append_key(out, "chunk_text");
    append_string(out, source.chunk_text);
    append_key(out, "vector_distance");
    append_number(out, source.vector_distance);
    append_key(out, "bm25_score");
    append_number(out, source.bm25_score);
    append_key(out, "final_score");
    // Wrapped because the template deduces its type from an optional and would not accept a plain
    // number.
    append_number(out, std::optional<double>(source.score));
    out += '}';
}

}  // namespace

std::string write_sources_json(std::span<const retrieval::ContextSource> sources) {
    std::string out = "[";
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        append_source(out, sources[i]);
    }
    out += ']';
    return out;
}

}  // namespace lorvane::engine
