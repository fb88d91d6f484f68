#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>

namespace lorvane::test {

// A model hub on 127.0.0.1 serving repositories from hub cache folders, answering
// /ORG/NAME/resolve/REV/FILE as the hub does: X-Repo-Commit and ETag on small files, and
// for .onnx files a redirect to /lfs/SHA256 carrying X-Linked-Etag.
class HubServer {
  public:
    HubServer();
    ~HubServer();
    HubServer(const HubServer&) = delete;
    HubServer& operator=(const HubServer&) = delete;

    // Serves the repository "ORG/NAME" from `repo_dir` (a models--ORG--NAME folder).
    void serve(const std::string& repo, const std::filesystem::path& repo_dir);

    // "http://127.0.0.1:PORT"
    std::string endpoint() const;
    // Requests answered so far.
    int requests() const { return requests_.load(); }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::optional<std::filesystem::path> repo_dir(const std::string& repo);
    std::optional<std::filesystem::path> blob(const std::string& hash);

    std::mutex mutex_;
    std::map<std::string, std::filesystem::path> repos_;
    std::atomic<int> requests_{0};
};

}  // namespace lorvane::test
