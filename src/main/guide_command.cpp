// `guide`: the agent guide exactly as built in.

#include <iostream>

#include "guide/agent_guide.hpp"
#include "main/info_commands.hpp"

namespace lorvane::main {

int run_guide(const Invocation&) {
    const std::string_view text = guide::agent_guide();
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cout.flush();
    return 0;
}

}  // namespace lorvane::main
