#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace lorvane::test {

// A free TCP port on 127.0.0.1 at the moment of asking.
int free_loopback_port();

// A program running in the background with its output in files, stopped (SIGTERM, then
// SIGKILL) and reaped when the guard ends.
class ServerProcess {
  public:
    ServerProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env,
                  const std::filesystem::path& output_dir);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Waits until `port` on 127.0.0.1 accepts connections; false when the program ended or
    // `timeout_ms` passed first.
    bool wait_for_port(int port, int timeout_ms = 60000);
    // Waits for the program's end; its exit code (128 + signal), or -1 on time-out.
    int wait_exit(int timeout_ms = 60000);

    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::filesystem::path out_path_;
    std::filesystem::path err_path_;
};

}  // namespace lorvane::test
