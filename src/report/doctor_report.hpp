#pragma once

#include <ostream>
#include <string_view>

#include "config_store/app_config.hpp"
#include "doctor/doctor.hpp"

// The doctor's text report, line by line as the console shows it.
namespace lorvane::report {

// The title block: index version, database, vault, embedding model, then an empty line.
void print_doctor_header(std::ostream& out, const config_store::AppConfig& config,
                         std::string_view index_version);

// "  [STAT] name padded to 30 detail"; a longer name is printed whole.
std::string doctor_check_line(doctor::CheckStatus status, std::string_view name,
                              std::string_view detail);
// The hint line under a check line.
std::string doctor_hint_line(std::string_view hint);

// Every check line of the report, each followed by its hint line when it has one.
void print_doctor_checks(std::ostream& out, const doctor::DoctorReport& report);

// "doctor: N check(s) failed" or "doctor: all checks passed (N info)".
void print_doctor_summary(std::ostream& out, std::size_t failed, std::size_t info);

}  // namespace lorvane::report
