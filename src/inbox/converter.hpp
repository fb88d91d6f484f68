#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// Documents are read by the converter executable, one process per document, so that no
// document can crash, hang or exhaust the process that files it. The child is started with
// posix_spawn (never a fork of this threaded process) in its own process group, with an
// empty environment, the root folder as its working folder, and no descriptor but the
// document on its standard input, the reply pipe on its standard output and /dev/null for
// its errors. It limits its own memory, CPU time and file writes before it reads a byte;
// the parent bounds the wall-clock time and the text it reads back, and kills the group
// past either.
namespace lorvane::inbox {

struct ConverterOptions {
    // Empty: "lorvane-convert" in the folder of the running executable.
    std::filesystem::path program;
    std::uint64_t address_space_bytes = 1ull << 30;
    std::uint64_t cpu_seconds = 60;
    std::chrono::milliseconds deadline{60'000};
    std::uint64_t max_text_bytes = 32ull << 20;
};

// The converter beside the running executable (found through /proc/self/exe).
std::filesystem::path default_converter_program();

// The text of the document open on `fd` (a regular file; the child reads it from its
// start), read by one converter process; `source` names the document in errors.
// Throws domain::AppError: the converter's own refusal as it sent it (Config, Invalid, or Io
// for `source`); Invalid for a converter that stopped ("the converter stopped: killed by
// SIGSEGV", "... exceeded its memory limit", "... took longer than 60 s") or a text past
// the cap ("the converted text exceeds 32 MiB"); Io for the program when it cannot start.
std::string convert_in_child(const ConverterOptions& options, int fd, std::string_view extension,
                             const std::filesystem::path& source);

}  // namespace lorvane::inbox
