#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "notify/debouncer.hpp"

struct inotify_event;

// The Linux layer under the debouncer: one inotify instance with a watch on every folder
// of the watched trees. inotify watches single folders, so the tree follows the folders
// created, moved in, moved away and removed. Not thread-safe: its owner serialises calls.
namespace lorvane::notify {

class InotifyTree {
  public:
    // Throws WatcherError with the system's text.
    InotifyTree();
    ~InotifyTree();
    InotifyTree(const InotifyTree&) = delete;
    InotifyTree& operator=(const InotifyTree&) = delete;

    // Readable when events are queued.
    int fd() const { return fd_; }

    // Watches `folder` and the folders below it that `skip` lets through. Throws
    // WatcherError when `folder` itself cannot be watched; what fails further down is
    // appended to `errors`.
    void add_root(const std::filesystem::path& folder, FolderFilter skip,
                  std::vector<std::string>& errors);

    // Takes the queued events without waiting: appends each changed path in the order
    // reported, followed at once by what a folder that got its watch already held, and
    // the texts of what went wrong.
    void read_events(std::vector<std::filesystem::path>& changed, std::vector<std::string>& errors);

  private:
    struct Root {
        std::filesystem::path path;
        FolderFilter skip;
        int wd;
    };
    struct Watch {
        std::filesystem::path path;
        std::size_t root;
    };
    // Folders that the watch table had no room for, reported once per walk.
    struct Refused {
        std::size_t count = 0;
        std::filesystem::path first;
    };

    bool watch(const std::filesystem::path& folder, std::size_t root, Refused& refused,
               std::vector<std::string>& errors);
    void walk(const std::filesystem::path& folder, std::size_t root,
              std::vector<std::filesystem::path>* found, std::vector<std::string>& errors);
    void unwatch_tree(const std::filesystem::path& folder);
    void handle(const inotify_event& event, std::vector<std::filesystem::path>& changed,
                std::vector<std::string>& errors);

    int fd_ = -1;
    std::vector<Root> roots_;
    std::unordered_map<int, Watch> watches_;
};

}  // namespace lorvane::notify
