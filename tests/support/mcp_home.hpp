#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "support/binary_env.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::test {

// The environment of a `lorvane mcp` run over a one-note vault; the server's own files go to
// `home`.
struct McpHome {
    TempDir dir;
    std::filesystem::path home = dir / "home";
    std::filesystem::path vault = dir / "vault";
    std::map<std::string, std::string> env =
        binary_env(dir.path(), vault, dir / "data", dir / "models");

    McpHome() { write_file(vault / "notes/a.md", "alpha\n"); }
};

}  // namespace lorvane::test
