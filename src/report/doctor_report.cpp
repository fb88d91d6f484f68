/*
 * Formats the doctor's console report in three parts: header, checks and summary, which the caller
 * prints in that order. The functions keep no state, and the summary trusts the counts it is given
 * instead of deriving them from the report. Each printing function ends with a flush, so a
 * finished part does not wait in the buffer for the next.
 */
#include "report/doctor_report.hpp"

#include <fmt/format.h>

#include "report/shown_text.hpp"

namespace lorvane::report {

void print_doctor_header(std::ostream& out, const config_store::AppConfig& config,
                         std::string_view index_version) {
    out << "Lorvane doctor\n"
        << fmt::format("index_version : {}\n", index_version)
        << fmt::format("database      : {}\n", config.sqlite_path.string())
        << fmt::format("vault         : {}\n", config.obsidian_vault.string())
        << fmt::format("embedding     : {} / {} (dim={})\n", config.embedding_provider,
                       config.embedding_model, config.embedding_dim)
        << "\n"
        << std::flush;
}

std::string doctor_check_line(doctor::CheckStatus status, std::string_view name,
                              std::string_view detail) {
    // Details carry note paths and error texts: a control character there must not split
    // the line or reach the terminal.
    return fmt::format("  [{}] {:<30} {}\n", doctor::status_word(status), name, shown_name(detail));
}

std::string doctor_hint_line(std::string_view hint) {
    // Nine spaces put the corner under the check's name when the status word has four letters: two
    // of indent, six for the bracketed word and one space.
    return fmt::format("         \u2514\u2500 {}\n", shown_name(hint));
}

void print_doctor_checks(std::ostream& out, const doctor::DoctorReport& report) {
    for (const doctor::DoctorCheck& check : report.checks) {
        out << doctor_check_line(check.status, check.name, check.detail);
        if (check.hint) {
            out << doctor_hint_line(*check.hint);
        }
    }
    out << std::flush;
}

void print_doctor_summary(std::ostream& out, std::size_t failed, std::size_t info) {
    // One failure is enough to choose the first form, which leaves the info count out.
    if (failed > 0) {
        out << fmt::format("doctor: {} check(s) failed\n", failed);
    } else {
        out << fmt::format("doctor: all checks passed ({} info)\n", info);
    }
    out << std::flush;
}

}  // namespace lorvane::report
