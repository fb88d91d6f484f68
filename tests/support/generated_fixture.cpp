/*
 * Caches generator output in the temporary directory under a name derived from the generator
 * sources. A finished folder is returned at once; otherwise a file lock admits one process, which
 * builds in a private folder and renames it into place. The "complete" file marks a folder as
 * usable.
 */
#include "support/generated_fixture.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "domain/hash.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::test {

namespace fs = std::filesystem;

fs::path generated_fixture(const fs::path& fixtures, std::string_view script,
                           std::string_view prefix) {
    std::vector<fs::path> sources;
    for (const auto& entry : fs::directory_iterator(fixtures)) {
        if (entry.path().extension() == ".py") {
            sources.push_back(entry.path());
        }
    }
    // Directory iteration has no fixed order, and the hash must not depend on it.
    std::sort(sources.begin(), sources.end());
    std::string all;
    for (const auto& source : sources) {
        // The NUL bytes mark where names and contents end, so "ab" + "c" and "a" + "bc" do not
        // hash alike.
        all += source.filename().string() + '\0' + read_file(source) + '\0';
    }
    const fs::path root = fs::temp_directory_path() /
                          (std::string(prefix) + domain::hex32(domain::sha256(all)).substr(0, 16));
    if (fs::exists(root / "complete")) {
        return root;
    }
    // One process generates while the others of the same test run wait for it.
    const std::string lock_path = root.string() + ".lock";
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        throw std::runtime_error("could not lock " + lock_path);
    }
    // Closing the descriptor releases the lock, on return as well as on an exception.
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{lock};
    // Another process may have finished the work while this one waited for the lock.
    if (fs::exists(root / "complete")) {
        return root;
    }

    // The build folder sits beside the final one, so the rename stays within one file system.
    std::string pattern = root.string() + "-build-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    const fs::path build = pattern;
    const std::string command =
        "/usr/bin/python3 '" + (fixtures / script).string() + "' '" + build.string() + "'";
    if (std::system(command.c_str()) != 0) {
        fs::remove_all(build);
        throw std::runtime_error("the fixture generator failed: " + command);
    }
    // Written only after the generator succeeded and before the rename, so the folder appears
    // under its final name already marked.
    write_file(build / "complete", "");
    std::error_code ec;
    fs::remove_all(root, ec);  // an unfinished folder of a process that was killed
    // This overwrites the error of the removal above; if old content is still there, the rename
    // onto a non-empty folder fails and reports it.
    fs::rename(build, root, ec);
    if (ec) {
        fs::remove_all(build, ec);
        throw std::runtime_error("could not place the fixtures at " + root.string());
    }
    return root;
}

}  // namespace lorvane::test
