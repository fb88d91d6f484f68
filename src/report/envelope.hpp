#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The one JSON document that `--json` commands print: a sorted object with "schema"
// "lorvane/cli/1", "kind" and the command's payload members beside them.
namespace lorvane::report {

inline constexpr std::string_view kEnvelopeSchema = "lorvane/cli/1";

// A value tree whose objects keep their keys in byte order at every depth.
using CliEnvelope = nlohmann::json;

// An envelope holding only "kind" and "schema"; payload members are added beside them.
CliEnvelope make_envelope(std::string_view kind);

// Value rules shared by every payload.
// A 32-bit score widened to double; null when not finite.
nlohmann::json json_f32(float value);
// A double score; null when not finite.
nlohmann::json json_f64(double value);
nlohmann::json json_f32(const std::optional<float>& value);
nlohmann::json json_text(const std::optional<std::string>& value);
// Every backslash turned into a forward slash, nothing else changed.
std::string normalize_slashes(std::string_view path);
// Unicode characters of a UTF-8 text: the bytes that are not continuation bytes.
std::uint64_t json_chars(std::string_view text);
// 1 - distance in single precision, clamped to [0, 1]; null for no distance or a NaN.
nlohmann::json similarity_json(const std::optional<float>& distance);

// The folder that holds the SQLite file: the path without its last component, slashes
// normalised (empty for a bare file name); none for an empty path or one that ends in a
// root.
std::optional<std::string> data_dir_of(const std::filesystem::path& sqlite_path);

// The envelope's pretty text followed by one line break, as one write; a failed write is
// an Io error.
void print_envelope(std::ostream& out, const CliEnvelope& envelope);

// Flushes a report written to stdout and checks it and every write before it: a failure
// is AppError Io on "stdout" with the system's message.
void finish_output(std::ostream& out);

}  // namespace lorvane::report
