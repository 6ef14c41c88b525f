#pragma once
// Tells a reader of one directory whether anything in it may have changed, so that what it read
// there (an interface's `link` and its endpoints, for a socket writing frames) can be kept
// instead of being read again for every frame.
#include <cstdint>
#include <optional>
#include <string>

namespace kiv::platform::simcan {

// An inotify watch on one directory. changed() answers: may the directory differ from what the
// caller read after the previous `true`? It errs only towards `true`:
//   - the first call is true;
//   - true after an entry was created, deleted, renamed in or out, modified, written and closed,
//     or had its attributes changed, by any process;
//   - true after the event queue overflowed (events were lost);
//   - true on every call while no watch stands: inotify could not be set up (EMFILE, ENOSPC for
//     watches...), the directory is absent, or it was deleted or moved away (a deletion shows
//     only once no process holds the directory open: see restart()). A watch is made again, on
//     the path, at each such call, so a directory re-created under the same name is watched
//     from then on.
// A change completed before a call is reported by that call (the kernel queues the event
// before the changing call returns); one made after it, by the next call. So: read the
// directory after every `true`, and what was read stays current until the next `true`.
// Not seen: a directory above the watched one renamed or replaced while watched (the watch
// follows the directory itself, not its path).
//
// Every watch of the process shares the process's one inotify instance (the user's instances
// are few); a process that forks starts its own in the child. A call costs one non-blocking
// read() of that instance when nothing happened (EAGAIN), or, without a watch, an attempt to make
// one; the instance is made at the first call of any watch, so watches never asked cost nothing.
// One thread at a time per watch; watches of several threads share the instance under a lock.
class DirectoryWatch {
  public:
    // Watches nothing: changed() is always true.
    DirectoryWatch() = default;
    explicit DirectoryWatch(std::string path);
    DirectoryWatch(DirectoryWatch&& other) noexcept;
    DirectoryWatch& operator=(DirectoryWatch&& other) noexcept;
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;
    ~DirectoryWatch();

    bool changed();
    // Whether a watch stands after the last call (false: the next call answers true).
    bool watching() const;
    // Drops the watch: the next call makes one anew on the path and answers true. For a caller
    // that found the directory's contents gone: a deleted directory that some process still
    // holds open (as its working directory, say) reports its deletion only once let go, and
    // until then the path may already name another directory.
    void restart();

    // A kernel watch, told from a later one that the kernel gives the same number.
    struct WatchId {
        int wd;
        std::uint64_t generation;
    };

  private:
    void release();

    std::string path_;
    std::optional<WatchId> watch_;
    std::uint64_t seen_ = 0;  // the watch's event count at the last call
};

}  // namespace kiv::platform::simcan
