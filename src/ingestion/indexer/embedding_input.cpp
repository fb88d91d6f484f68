/*
 * Builds the text that is embedded for one chunk. The title and heading are first cut by
 * characters and joined into a prefix, then the chunk text is cut to the tokens the prefix leaves.
 * The prefix therefore takes precedence: the token budget shortens the chunk text but not the
 * prefix.
 */
#include "ingestion/indexer/embedding_input.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "config_store/app_config.hpp"
#include "domain/token_estimate.hpp"
#include "domain/utf8.hpp"

namespace lorvane::ingestion {

namespace {

std::string title_part(std::string_view title, std::uint64_t max_chars) {
    title = domain::utf8::trim(title);
    if (title.empty() || max_chars == 0) {
        return {};
    }
    // The ellipsis comes on top of the limit: with max_chars 5, "abcdefg" becomes five letters and
    // the ellipsis.
    if (domain::utf8::length(title) > max_chars) {
        return std::string(domain::utf8::prefix(title, max_chars)) + "\u2026";
    }
    return std::string(title);
}

std::string heading_part(std::string_view heading_path, std::uint64_t max_chars,
                         std::uint64_t levels) {
    std::vector<std::string_view> pieces;
    for (std::size_t pos = 0; pos <= heading_path.size();) {
        // Without a further '>' the end of the path is used, so pos then passes the size and the
        // loop ends.
        const std::size_t gt = std::min(heading_path.find('>', pos), heading_path.size());
        const std::string_view piece = domain::utf8::trim(heading_path.substr(pos, gt - pos));
        if (!piece.empty()) {
            pieces.push_back(piece);
        }
        pos = gt + 1;
    }
    // Zero levels count as one. With two levels, "A > B > C" keeps "B > C".
    const std::size_t keep =
        std::min<std::size_t>(pieces.size(), std::max<std::uint64_t>(levels, 1));
    std::string joined;
    for (std::size_t i = pieces.size() - keep; i < pieces.size(); ++i) {
        if (!joined.empty()) {
            joined += " > ";
        }
        joined += pieces[i];
    }
    std::string_view kept = joined;
    // Cuts from the front, so the innermost heading survives longest; the trim below removes a
    // space left at the cut.
    if (domain::utf8::length(kept) > max_chars) {
        kept = domain::utf8::suffix(kept, max_chars);
    }
    return std::string(domain::utf8::trim(kept));
}

}  // namespace

EmbedSettings embed_settings(const config_store::AppConfig& config) {
    return {config.embed_title_chars, config.embed_heading_chars, config.embed_heading_levels,
            config.embed_max_tokens};
}

std::string build_embedding_input(const storage::ChunkHit& hit, const EmbedSettings& settings) {
    const std::string title = title_part(hit.source_title, settings.title_chars);
    const std::string heading =
        hit.chunk.heading_path
            ? heading_part(*hit.chunk.heading_path, settings.heading_chars, settings.heading_levels)
            : std::string();
    std::string prefix = title;
    if (!title.empty() && !heading.empty()) {
        prefix += " | ";
    }
    prefix += heading;

    std::string_view text = domain::utf8::trim(hit.chunk.chunk_text);
    const std::uint64_t reserve = domain::estimate_tokens(prefix) + 1;
    // The comparison keeps the unsigned subtraction from wrapping. With max_tokens 512, a prefix
    // of 10 tokens reserves 11 and leaves 501 for the text; a prefix that uses up the budget
    // leaves no text.
    text = reserve < settings.max_tokens
               ? domain::prefix_within_tokens(text, settings.max_tokens - reserve)
               : std::string_view();

    if (prefix.empty()) {
        return std::string(text);
    }
    if (!text.empty()) {
        prefix += '\n';
        prefix += text;
    }
    return prefix;
}

}  // namespace lorvane::ingestion
