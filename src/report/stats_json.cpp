/*
 * Builds the "stats" JSON envelope from index counts the caller has already read, and derives from
 * them a flag telling whether the index is complete.
 */
#include "report/stats_json.hpp"

#include <algorithm>

namespace lorvane::report {

bool fully_indexed(const storage::IndexCounts& counts, std::uint64_t vector_rows) {
    // The clamp comes before the cast because a negative count would turn into a huge unsigned
    // number: -1 would demand 18446744073709551615 rows. Surplus vector rows do not clear the
    // flag.
    return counts.pending == 0 && counts.error == 0 &&
           vector_rows >= static_cast<std::uint64_t>(std::max<std::int64_t>(counts.indexed, 0));
}

CliEnvelope cli_json_envelope(const storage::IndexCounts& counts, std::uint64_t vector_rows,
                              std::string_view index_version,
                              const std::optional<std::string>& data_dir) {
    CliEnvelope envelope = make_envelope("stats");
    envelope["chunks"] = counts.chunks;
    envelope["data_dir"] = json_text(data_dir);
    envelope["documents"] = counts.documents;
    envelope["error"] = counts.error;
    envelope["fully_indexed"] = fully_indexed(counts, vector_rows);
    envelope["index_version"] = index_version;
    envelope["indexed"] = counts.indexed;
    envelope["pending"] = counts.pending;
    return envelope;
}

}  // namespace lorvane::report
