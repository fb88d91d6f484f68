#include "notify/inotify_tree.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "domain/utf8.hpp"
#include "notify/watched_path.hpp"

namespace lorvane::notify {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_EXCL_UNLINK | IN_ONLYDIR;

// Reads per call, so that a storm of events cannot hold the debouncer's ticks back.
constexpr int kMaxReads = 64;

std::string system_text(int error) {
    return std::generic_category().message(error);
}

std::string shown(const fs::path& path) {
    return domain::utf8::to_valid(path.native());
}

}  // namespace

InotifyTree::InotifyTree() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0) {
        throw WatcherError(system_text(errno));
    }
}

InotifyTree::~InotifyTree() {
    ::close(fd_);
}

void InotifyTree::add_root(const fs::path& folder, FolderFilter skip,
                           std::vector<std::string>& errors) {
    // The root is followed when it is a link; folders below it never are.
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), kMask);
    if (wd < 0) {
        throw WatcherError(system_text(errno));
    }
    roots_.push_back({folder, std::move(skip), wd});
    watches_.insert_or_assign(wd, Watch{folder, roots_.size() - 1});
    walk(folder, roots_.size() - 1, nullptr, errors);
}

bool InotifyTree::watch(const fs::path& folder, std::size_t root, Refused& refused,
                        std::vector<std::string>& errors) {
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), kMask | IN_DONT_FOLLOW);
    if (wd >= 0) {
        watches_.insert_or_assign(wd, Watch{folder, root});
        return true;
    }
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
        // Gone already, or replaced by a link: nothing to watch.
    } else if (error == ENOSPC) {
        if (refused.count++ == 0) {
            refused.first = folder;
        }
    } else {
        errors.push_back(fmt::format("could not watch {}: {}", shown(folder), system_text(error)));
    }
    return false;
}

// `folder` is watched already; the folders below it get their watch before they are
// listed, so that nothing created meanwhile slips between the listing and the watch.
void InotifyTree::walk(const fs::path& folder, std::size_t root, std::vector<fs::path>* found,
                       std::vector<std::string>& errors) {
    Refused refused;
    std::vector<fs::path> to_list{folder};
    while (!to_list.empty()) {
        const fs::path dir = std::move(to_list.back());
        to_list.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path& entry = it->path();
            if (found != nullptr) {
                found->push_back(entry);
            }
            std::error_code status_ec;
            if (fs::is_directory(it->symlink_status(status_ec)) && !roots_[root].skip(entry) &&
                watch(entry, root, refused, errors)) {
                to_list.push_back(entry);
            }
        }
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
            errors.push_back(fmt::format("could not list {}: {}", shown(dir), ec.message()));
        }
    }
    if (refused.count > 0) {
        errors.push_back(fmt::format(
            "the inotify watch table is full (fs.inotify.max_user_watches): {} folder(s) not "
            "watched, the first {}",
            refused.count, shown(refused.first)));
    }
}

void InotifyTree::unwatch_tree(const fs::path& folder) {
    const std::string prefix = path_key(folder);
    for (auto it = watches_.begin(); it != watches_.end();) {
        if (path_key(it->second.path).starts_with(prefix)) {
            ::inotify_rm_watch(fd_, it->first);
            it = watches_.erase(it);
        } else {
            ++it;
        }
    }
}

void InotifyTree::read_events(std::vector<fs::path>& changed, std::vector<std::string>& errors) {
    alignas(inotify_event) char buffer[64 * 1024];
    for (int reads = 0; reads < kMaxReads; ++reads) {
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN) {
                errors.push_back(
                    fmt::format("could not read inotify events: {}", system_text(errno)));
            }
            return;
        }
        // Each record is the fixed part, then its name padded with NULs so that the next
        // record stays aligned.
        for (const char* at = buffer; at < buffer + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            handle(*event, changed, errors);
            at += sizeof(inotify_event) + event->len;
        }
    }
}

void InotifyTree::handle(const inotify_event& event, std::vector<fs::path>& changed,
                         std::vector<std::string>& errors) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
        errors.push_back("the inotify event queue overflowed: changes were missed");
        return;
    }
    const auto found = watches_.find(event.wd);
    if (found == watches_.end()) {
        return;  // a watch taken away while its events were queued
    }
    const Watch owner = found->second;
    const Root& root = roots_[owner.root];
    if ((event.mask & IN_IGNORED) != 0) {
        watches_.erase(found);
        if (event.wd == root.wd) {
            errors.push_back(
                fmt::format("{} is no longer watched: it was removed", shown(root.path)));
        }
        return;
    }
    if (event.len == 0 || event.name[0] == '\0') {
        if ((event.mask & IN_MOVE_SELF) != 0 && event.wd == root.wd) {
            // The tree's paths no longer lead to it.
            errors.push_back(
                fmt::format("{} is no longer watched: it was moved", shown(root.path)));
            unwatch_tree(root.path);
        }
        return;
    }
    fs::path path = owner.path / event.name;
    changed.push_back(path);
    if ((event.mask & IN_ISDIR) == 0) {
        return;
    }
    // A folder renamed inside the tree comes as a move away and a move in: its watches
    // go with the old name and come back under the new one.
    if ((event.mask & IN_MOVED_FROM) != 0) {
        unwatch_tree(path);
    }
    if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0 && !root.skip(path)) {
        Refused refused;
        if (watch(path, owner.root, refused, errors)) {
            walk(path, owner.root, &changed, errors);
        } else if (refused.count > 0) {
            errors.push_back(fmt::format(
                "the inotify watch table is full (fs.inotify.max_user_watches): {} is not "
                "watched",
                shown(path)));
        }
    }
}

}  // namespace lorvane::notify
