#include "storage/segment/dictionary_data.hpp"

#include <cstddef>

#ifndef LORVANE_SEGMENT_DICT
#error "LORVANE_SEGMENT_DICT must name the dictionary file to embed"
#endif

// The file goes into read-only data as is; the two symbols bound it.
asm(".section .rodata\n"
    ".balign 16\n"
    ".global lorvane_segment_dict_begin\n"
    "lorvane_segment_dict_begin:\n"
    ".incbin \"" LORVANE_SEGMENT_DICT
    "\"\n"
    ".global lorvane_segment_dict_end\n"
    "lorvane_segment_dict_end:\n"
    ".byte 0\n"
    ".previous\n");

extern "C" const char lorvane_segment_dict_begin[];
extern "C" const char lorvane_segment_dict_end[];

namespace lorvane::storage::segment {

std::string_view embedded_dictionary() {
    return {lorvane_segment_dict_begin,
            static_cast<std::size_t>(lorvane_segment_dict_end - lorvane_segment_dict_begin)};
}

}  // namespace lorvane::storage::segment
