#include "report/stats_json.hpp"

namespace lorvane::report {

CliEnvelope cli_json_envelope(const storage::IndexCounts& counts, std::string_view index_version,
                              const std::optional<std::string>& data_dir) {
    CliEnvelope envelope = make_envelope("stats");
    envelope["chunks"] = counts.chunks;
    envelope["data_dir"] = json_text(data_dir);
    envelope["documents"] = counts.documents;
    envelope["error"] = counts.error;
    envelope["fully_indexed"] = counts.pending == 0 && counts.error == 0;
    envelope["index_version"] = index_version;
    envelope["indexed"] = counts.indexed;
    envelope["pending"] = counts.pending;
    return envelope;
}

}  // namespace lorvane::report
