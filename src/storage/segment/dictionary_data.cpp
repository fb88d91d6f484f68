/*
 * Stops the build unless LORVANE_PREFIX_DICT is defined, then embeds the file it names and returns
 * its bytes as a view.
 */
#include "storage/segment/dictionary_data.hpp"

#include "domain/embedded_file.hpp"

#ifndef LORVANE_PREFIX_DICT
#error "LORVANE_PREFIX_DICT must name the built prefix dictionary to embed"
#endif

LORVANE_EMBED_FILE(lorvane_prefix_dict, LORVANE_PREFIX_DICT)

namespace lorvane::storage::segment {

std::string_view embedded_dictionary() {
    return lorvane_prefix_dict();
}

}  // namespace lorvane::storage::segment
