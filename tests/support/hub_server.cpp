/*
 * Imitates a model hub with an HTTP server on its own thread. A resolve request is looked up in
 * the registered cache folders and answered with the file, or for .onnx files with a redirect that
 * the /lfs/ route completes. Handlers run on server threads while the test calls serve(), so the
 * mutex guards the repository map and the request counter is atomic.
 */
#include "support/hub_server.hpp"

#include <chrono>
#include <stdexcept>

#include "domain/hash.hpp"
#include "domain/utf8.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::test {
namespace {

// Two lower-case digits per byte, high half first: 0xaf gives "af". The /lfs/ route matches
// lower-case digits only.
std::string sha256_hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (auto byte : domain::sha256(bytes)) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

}  // namespace

HubServer::HubServer() {
    server_.Get(R"(/lfs/([0-9a-f]+))", [this](const httplib::Request& req, httplib::Response& res) {
        ++requests_;
        if (auto path = blob(req.matches[1].str())) {
            // This tag is not the content hash; a client finds the hash in X-Linked-Etag on the
            // redirect.
            res.set_header("ETag", "\"store-etag\"");
            res.set_content(read_file(*path), "application/octet-stream");
            return;
        }
        res.status = 404;
    });
    // "/org/m/resolve/main/onnx/model.onnx" yields "org/m", "main" and "onnx/model.onnx"; only the
    // file part may contain further slashes.
    server_.Get(R"(/([^/]+/[^/]+)/resolve/([^/]+)/(.+))",
                [this](const httplib::Request& req, httplib::Response& res) {
                    ++requests_;
                    auto dir = repo_dir(req.matches[1].str());
                    if (!dir) {
                        res.status = 404;
                        return;
                    }
                    // refs/main names the snapshot folder, so surrounding whitespace has to go
                    // before it is used in a path.
                    const std::string commit(domain::utf8::trim(read_file(*dir / "refs" / "main")));
                    const std::string rev = req.matches[2].str();
                    const auto file = *dir / "snapshots" / commit / req.matches[3].str();
                    // Only "main" and the exact commit it points to are known revisions.
                    if ((rev != "main" && rev != commit) || !std::filesystem::exists(file)) {
                        res.status = 404;
                        return;
                    }
                    const std::string content = read_file(file);
                    res.set_header("X-Repo-Commit", commit);
                    if (file.extension() == ".onnx") {
                        const std::string hash = sha256_hex(content);
                        res.set_header("X-Linked-Etag", "\"" + hash + "\"");
                        // The redirect succeeds only if the cache folder holds a file named by
                        // this hash under blobs.
                        res.set_redirect("/lfs/" + hash);
                        return;
                    }
                    res.set_header("ETag", "\"" + sha256_hex(content) + "\"");
                    res.set_content(content, "application/octet-stream");
                });
    // Binding before the thread starts makes the port known, and endpoint() valid, once the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("could not bind the hub server");
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is ignored until the accept loop runs, so wait for it (bounded).
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

HubServer::~HubServer() {
    // Ends the blocking listen call so that join() can return; destroying a joinable thread would
    // terminate the process.
    server_.stop();
    thread_.join();
}

void HubServer::serve(const std::string& repo, const std::filesystem::path& repo_dir) {
    std::lock_guard lock(mutex_);
    repos_[repo] = repo_dir;
}

std::optional<std::filesystem::path> HubServer::repo_dir(const std::string& repo) {
    std::lock_guard lock(mutex_);
    auto found = repos_.find(repo);
    // Returns a copy, so the caller reads files without holding the lock.
    return found != repos_.end() ? std::optional(found->second) : std::nullopt;
}

std::optional<std::filesystem::path> HubServer::blob(const std::string& hash) {
    std::lock_guard lock(mutex_);
    for (const auto& [repo, dir] : repos_) {
        if (std::filesystem::exists(dir / "blobs" / hash)) {
            return dir / "blobs" / hash;
        }
    }
    return std::nullopt;
}

std::string HubServer::endpoint() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

}  // namespace lorvane::test
