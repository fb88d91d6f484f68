#pragma once

#include "main/command_table.hpp"

namespace lorvane::main {

// `serve`: the optional local API in the foreground, over stores it opens itself, until
// the process ends. No interrupt handler: the signal ends the process and the server with
// it. Refuses unless LOCAL_API_ENABLED is true, before opening anything.
int run_serve(const Invocation& invocation);

}  // namespace lorvane::main
