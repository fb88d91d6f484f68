#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/run_binary.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::test {

// `lorvane serve` on a free loopback port over a vault of its own (fixture embedding
// model, password "pw"), started on construction.
class ApiServer {
  public:
    // `notes`: vault-relative path -> content. `extra_env` is added to the environment.
    explicit ApiServer(const std::map<std::string, std::string>& notes = {},
                       const std::map<std::string, std::string>& extra_env = {});

    // Starts (again) the server on the same folders and port.
    void start();
    void stop();

    // curl's body and status: `args` after the defaults (silent, status on the last line).
    struct Reply {
        int status = 0;
        std::string body;
    };
    Reply curl(const std::vector<std::string>& args) const;
    Reply get(const std::string& path, const std::string& token = "") const;
    Reply post(const std::string& path, const std::string& body,
               const std::string& token = "") const;
    std::string login() const;

    std::string url(const std::string& path = "/") const;
    int port() const { return port_; }
    const std::filesystem::path& vault() const { return vault_; }
    const std::filesystem::path& root() const { return dir_.path(); }
    const std::map<std::string, std::string>& env() const { return env_; }
    const ServerProcess& process() const { return *process_; }

  private:
    TempDir dir_;
    std::filesystem::path vault_;
    int port_ = 0;
    std::map<std::string, std::string> env_;
    std::unique_ptr<ServerProcess> process_;
};

// True when `tool` is installed (scripts/setup.sh installs node and chromium).
bool have_tool(const std::filesystem::path& tool);

// Runs a Node script of tests/api with the test packages of third_party/node.
RunResult run_node_script(const std::string& script, const std::vector<std::string>& args);

}  // namespace lorvane::test
