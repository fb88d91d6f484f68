#include "storage/segment/dictionary_data.hpp"

#include "domain/embedded_file.hpp"

#ifndef LORVANE_SEGMENT_DICT
#error "LORVANE_SEGMENT_DICT must name the dictionary file to embed"
#endif

LORVANE_EMBED_FILE(lorvane_segment_dict, LORVANE_SEGMENT_DICT)

namespace lorvane::storage::segment {

std::string_view embedded_dictionary() {
    return lorvane_segment_dict();
}

}  // namespace lorvane::storage::segment
