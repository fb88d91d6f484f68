/*
 * Turns the exception that ended a command into text with a headline and its causes. error_report
 * picks the message and cause list by the exception's dynamic type, and format_error_report lays
 * them out once distinct_causes has dropped the repeats. The kept causes are views into the
 * caller's strings, so those must outlive the formatting.
 */
#include "main/error_report.hpp"

#include <fmt/format.h>

#include "domain/error.hpp"

namespace lorvane::main {

namespace {

// Appends `text`, putting `indent` before every line after the first.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
    for (std::size_t start = 0;;) {
        const std::size_t newline = text.find('\n', start);
        // On the last line newline is npos, so the count is larger than what is left and substr
        // clamps it to the end.
        out += text.substr(start, newline - start);
        if (newline == text.npos) {
            return;
        }
        out += '\n';
        out += indent;
        start = newline + 1;
    }
}

// The causes without those that only repeat the end of the line above them, as a
// driver's or system's message does inside the variant's text.
std::vector<std::string_view> distinct_causes(std::string_view message,
                                              const std::vector<std::string>& all) {
    std::vector<std::string_view> kept;
    std::string_view above = message;
    for (const std::string& cause : all) {
        // With "open failed: disk full" above, the cause "disk full" is dropped and the next cause
        // is compared with that same line. An empty cause is kept, because every string ends with
        // the empty one.
        if (!cause.empty() && above.ends_with(cause)) {
            continue;
        }
        kept.push_back(cause);
        above = cause;
    }
    return kept;
}

}  // namespace

std::string format_error_report(std::string_view message,
                                const std::vector<std::string>& all_causes) {
    const std::vector<std::string_view> causes = distinct_causes(message, all_causes);
    std::string out = "Error: ";
    out += message;
    if (!causes.empty()) {
        out += "\n\nCaused by:";
        for (std::size_t i = 0; i < causes.size(); ++i) {
            out += '\n';
            if (causes.size() == 1) {
                out += "    ";
                append_indented(out, causes[i], "    ");
            } else {
                // The number field and ": " take 5 + 2 = 7 columns, which the seven-space indent
                // of continuation lines matches.
                out += fmt::format("{:>5}: ", i);
                append_indented(out, causes[i], "       ");
            }
        }
    }
    out += '\n';
    return out;
}

std::string error_report(const std::exception& error) {
    if (const auto* app = dynamic_cast<const domain::AppError*>(&error)) {
        return format_error_report(app->what(), app->causes());
    }
    return format_error_report(error.what(), {});
}

}  // namespace lorvane::main
