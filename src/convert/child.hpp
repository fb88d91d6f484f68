#pragma once

#include <functional>
#include <string>
#include <string_view>

// The converter process's one run: it is started with the document open on its standard
// input and a pipe on its standard output, as
//   lorvane-convert EXTENSION ADDRESS_SPACE_BYTES CPU_SECONDS
// (an address space of 0 sets no limit). Before it reads a byte it limits itself: no core
// file, no file writes, the CPU seconds and, in a build without AddressSanitizer (whose
// shadow memory alone passes any sensible limit), the address space. It replies one frame
// (convert/reply.hpp) and ends; an allocation that fails ends it with kExitOutOfMemory.
namespace lorvane::convert {

// The reading: extension in lower case, the document's bytes, and the descriptor they
// were read from (for a reader that only takes a path). Throws domain::AppError.
using DocumentReader =
    std::function<std::string(std::string_view extension, std::string_view bytes, int fd)>;

// Never returns: the process ends with 0 once the frame is written, 2 for wrong arguments,
// 4 when the frame cannot be written, kExitOutOfMemory when memory ran out.
[[noreturn]] void serve_one_document(int argc, char** argv, const DocumentReader& read);

}  // namespace lorvane::convert
