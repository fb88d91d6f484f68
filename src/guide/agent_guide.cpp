/*
 * Builds the guide file named by a build-time macro into the binary and returns its contents.
 */
#include "guide/agent_guide.hpp"

#include "domain/embedded_file.hpp"

#ifndef LORVANE_AGENT_GUIDE
#error "LORVANE_AGENT_GUIDE must name the guide file to embed"
#endif

LORVANE_EMBED_FILE(lorvane_agent_guide, LORVANE_AGENT_GUIDE)

namespace lorvane::guide {

std::string_view agent_guide() {
    return lorvane_agent_guide();
}

}  // namespace lorvane::guide
