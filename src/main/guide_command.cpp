/*
 * Writes the guide to standard output by its stored length, adds no line break, and flushes it.
 */
#include "main/guide_command.hpp"

#include <iostream>

#include "guide/agent_guide.hpp"

namespace lorvane::main {

int run_guide(const Invocation&) {
    const std::string_view text = guide::agent_guide();
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cout.flush();
    return 0;
}

}  // namespace lorvane::main
