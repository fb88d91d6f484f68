#include "support/fixture_models.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "domain/hash.hpp"
#include "providers/embedding/onnx_embedder.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::test {
namespace {

namespace fs = std::filesystem;

// Keyed by the generator's sources, so a changed generator never meets an old output.
fs::path generated_root() {
    const fs::path fixtures = LORVANE_FIXTURES_DIR;
    std::vector<fs::path> sources;
    for (const auto& entry : fs::directory_iterator(fixtures)) {
        if (entry.path().extension() == ".py") {
            sources.push_back(entry.path());
        }
    }
    std::sort(sources.begin(), sources.end());
    std::string all;
    for (const auto& source : sources) {
        all += source.filename().string() + '\0' + read_file(source) + '\0';
    }
    const fs::path root =
        fs::temp_directory_path() /
        ("lorvane-fixture-models-" + domain::hex32(domain::sha256(all)).substr(0, 16));
    if (fs::exists(root / "complete")) {
        return root;
    }
    // One process generates while the others of the same test run wait for it.
    const std::string lock_path = root.string() + ".lock";
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        throw std::runtime_error("could not lock " + lock_path);
    }
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{lock};
    if (fs::exists(root / "complete")) {
        return root;
    }

    std::string pattern = root.string() + "-build-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    const fs::path build = pattern;
    const std::string command = "/usr/bin/python3 '" + (fixtures / "make_models.py").string() +
                                "' '" + build.string() + "'";
    if (std::system(command.c_str()) != 0) {
        fs::remove_all(build);
        throw std::runtime_error("the fixture model generator failed: " + command);
    }
    write_file(build / "complete", "");
    std::error_code ec;
    fs::remove_all(root, ec);  // an unfinished folder of a process that was killed
    fs::rename(build, root, ec);
    if (ec) {
        fs::remove_all(build, ec);
        throw std::runtime_error("could not place the fixture models at " + root.string());
    }
    return root;
}

const fs::path& root() {
    static const fs::path path = generated_root();
    return path;
}

}  // namespace

const fs::path& fixture_models_dir() {
    static const fs::path path = root() / "models";
    return path;
}

const fs::path& fixture_narrow_models_dir() {
    static const fs::path path = root() / "narrow";
    return path;
}

void copy_fixture_model(const fs::path& from, std::string_view repo_folder, const fs::path& to) {
    fs::create_directories(to / repo_folder);
    fs::copy(from / repo_folder, to / repo_folder,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

const providers::EmbeddingProvider& fixture_embedder() {
    static const std::unique_ptr<providers::OnnxEmbedder> embedder = [] {
        config_store::AppConfig config = config_store::default_config();
        config.fastembed_cache_dir = fixture_models_dir();
        return providers::open_embedder(config);
    }();
    return *embedder;
}

}  // namespace lorvane::test
