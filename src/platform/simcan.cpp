/*
 * Simulates CAN interfaces in a directory tree: each interface is a subdirectory holding a
 * one-line `link` text file of key=value fields, a `lock` file taken with flock, and Unix datagram
 * sockets named ep-<pid>-<n> that act as receivers. Every change to `link` is a read-modify-write
 * under the lock that ends in an atomic rename, and interface indices come from a shared counter
 * file `.ifindex`. Socket sends a frame by delivering it to every other endpoint. Receivers that
 * are full get a shared deadline, measured across repeated try_write calls with the same frame.
 * Receivers that miss it are marked stuck, so later frames do not wait for them.
 */
#include "platform/simcan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace kiv::platform::simcan {

namespace {

// read takes only datagrams of exactly this size as frames, and deliver sends exactly this many
// bytes.
constexpr std::size_t kFrameSize = sizeof(can_frame);
// Total time one frame may wait for full receivers, counted across all of its retries, not per
// retry.
constexpr auto kPatience = std::chrono::milliseconds(100);
// The lock retry interval starts at 100 µs and doubles up to 5 ms: 100, 200, 400, 800, 1600, 3200,
// then 5000 for every later try.
constexpr std::chrono::microseconds kLockRetryFirst{100};
constexpr std::chrono::microseconds kLockRetryLongest{5000};
// Any directory entry starting with this counts as a receiving endpoint; Socket::open names its
// bound sockets this way.
constexpr std::string_view kEndpointPrefix = "ep-";

std::string interface_dir(const std::string& dir, const std::string& name) {
    return dir + "/" + name;
}
std::string link_path(const std::string& dir, const std::string& name) {
    return interface_dir(dir, name) + "/link";
}

// A file descriptor closed when it goes.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    // The moved-from object holds -1, so only one destructor closes the descriptor.
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_;
};

// Missing directories and files both mean the interface does not exist.
OsError absent_as_no_device(OsError error) {
    // ENOTDIR comes when a path component is not a directory, which is treated the same as a
    // missing interface.
    if (error.code == ENOENT || error.code == ENOTDIR) {
        return OsError{ENODEV};
    }
    return error;
}

// Everything from the descriptor's position to the end.
Result<std::string> read_all(int fd) {
    // Reads until read returns 0; EINTR restarts the call, and any other error discards what was
    // read.
    std::string content;
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return last_os_error();
        }
        if (n == 0) {
            return content;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

Result<std::string> read_file(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return last_os_error();
    }
    return read_all(fd.get());
}

// write may take fewer bytes than asked, so the written prefix is dropped and the rest sent again
// until nothing is left.
Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return last_os_error();
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Replaces `link` atomically, so readers never see a half-written line.
Result<void> write_link(const std::string& dir, const std::string& name, const Link& link) {
    // The pid plus a per-process counter give each writer, thread or process, its own temporary
    // name.
    static std::atomic<unsigned> counter{0};
    const std::string temporary = interface_dir(dir, name) + "/.link-" +
                                  std::to_string(::getpid()) + "-" +
                                  std::to_string(counter.fetch_add(1));
    {
        // O_EXCL fails rather than reuse another writer's file. The block scope closes the
        // descriptor before the rename. A missing interface directory gives ENOENT, reported as
        // ENODEV.
        Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!fd) {
            return absent_as_no_device(last_os_error());
        }
        // On a failed write the temporary is removed. Its ".link-" name never matches the endpoint
        // prefix, so deliveries never see it.
        if (Result<void> written = write_all(fd.get(), to_string(link) + "\n"); !written) {
            ::unlink(temporary.c_str());
            return written;
        }
    }
    // rename swaps the whole file in one step. If it fails, the temporary is removed so no
    // leftover stays in the directory.
    if (::rename(temporary.c_str(), link_path(dir, name).c_str()) != 0) {
        const OsError error = last_os_error();
        ::unlink(temporary.c_str());
        return absent_as_no_device(error);
    }
    return {};
}

// Takes flock on `path` (created when missing) until the returned descriptor goes. A holder
// that never lets go must not hang the caller: after kLinkAnswerTimeLimit, ETIMEDOUT. flock has
// no time limit of its own, so the lock is tried without blocking, at growing intervals.
Result<Fd> lock_file(const std::string& path) {
    // The lock file is created on first use. With a missing parent directory, open fails with
    // ENOENT.
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) {
        return last_os_error();
    }
    const auto deadline = std::chrono::steady_clock::now() + kLinkAnswerTimeLimit;
    auto interval = kLockRetryFirst;
    // LOCK_NB makes flock fail with EWOULDBLOCK instead of waiting, so the deadline can be checked
    // between tries.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return last_os_error();
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return OsError{ETIMEDOUT};
        }
        // The sleep is cut to the time left, so the call never oversleeps the deadline.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(interval, deadline - now));
        interval = std::min(interval * 2, kLockRetryLongest);
    }
    return fd;
}

Result<Fd> lock_interface(const std::string& dir, const std::string& name) {
    // The lock lives in its own file because `link` is replaced by rename. A lock on `link` would
    // stay on the old inode and exclude nobody.
    Result<Fd> lock = lock_file(interface_dir(dir, name) + "/lock");
    if (!lock) {
        return absent_as_no_device(lock.error());
    }
    return lock;
}

// One read-modify-write of `link` under the interface's lock. `change` may refuse with an error.
Result<void> modify_link(const std::string& dir, const std::string& name,
                         const std::function<Result<void>(Link&)>& change) {
    // The name is checked before any path is built, so a '/' or ".." cannot reach outside `dir`.
    if (!valid_interface_name(name)) {
        return OsError{ENODEV};
    }
    Result<Fd> lock = lock_interface(dir, name);
    if (!lock) {
        return lock.error();
    }
    // The read happens under the lock, so no other modify_link can slip between this read and the
    // write and have its change lost.
    Result<Link> link = read_link(dir, name);
    if (!link) {
        return link.error();
    }
    if (Result<void> changed = change(link.value()); !changed) {
        return changed;
    }
    // The lock descriptor is still held here; it is released only when `lock` goes out of scope
    // after the write.
    return write_link(dir, name, link.value());
}

// Takes the next interface index from <dir>/.ifindex.
Result<std::uint32_t> take_index(const std::string& dir) {
    // `.ifindex` is both the lock and the counter, so concurrent creators each get a distinct
    // index.
    Result<Fd> lock = lock_file(dir + "/.ifindex");
    if (!lock) {
        return lock.error();
    }
    // The file was just opened at position 0, so read_all sees its whole content.
    const int fd = lock.value().get();
    Result<std::string> read = read_all(fd);
    if (!read) {
        return read.error();
    }
    std::string& content = read.value();
    while (!content.empty() && (content.back() == '\n' || content.back() == ' ')) {
        content.pop_back();
    }
    // A new or empty file starts at 1. With content "7\n", 7 is returned and "8\n" is stored. Zero
    // or non-numeric content gives EIO.
    std::uint32_t index = 1;
    if (!content.empty()) {
        const auto [end, ec] =
            std::from_chars(content.data(), content.data() + content.size(), index);
        if (ec != std::errc{} || end != content.data() + content.size() || index == 0) {
            return OsError{EIO};
        }
    }
    // At the largest uint32 the next value wraps to 0, which the following call rejects with EIO.
    const std::string next = std::to_string(index + 1) + "\n";
    // Reading moved the position to the end, so the file is emptied and rewound before the new
    // number is written from the start.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        return last_os_error();
    }
    if (Result<void> written = write_all(fd, next); !written) {
        return written.error();
    }
    return index;
}

// The rules every link-control request obeys: ENODEV for another index (the interface was
// re-created), then the `fail` errno.
Result<void> request_allowed(const Link& link, std::uint32_t index) {
    // An interface deleted and re-created under the same name gets a new index from take_index, so
    // a caller holding the old index gets ENODEV.
    if (link.index != index) {
        return OsError{ENODEV};
    }
    // A non-zero `fail` makes every request carrying the right index fail with that errno.
    if (link.fail != 0) {
        return OsError{link.fail};
    }
    return {};
}

// Used by the reads: one unlocked read of the file, with the index and `fail` rules applied but
// not `readonly`.
Result<Link> checked_link(const std::string& dir, const std::string& name, std::uint32_t index) {
    Result<Link> link = read_link(dir, name);
    if (!link) {
        return link;
    }
    if (Result<void> allowed = request_allowed(link.value(), index); !allowed) {
        return allowed.error();
    }
    return link;
}

// The rules of the three changes; `change` applies the change itself.
Result<void> change_link(const std::string& dir, const std::string& name, std::uint32_t index,
                         const std::function<Result<void>(Link&)>& change) {
    // The rules run inside modify_link's lock in this order: index (ENODEV), then fail, then
    // readonly (EPERM), and only then the change.
    return modify_link(dir, name, [&](Link& link) -> Result<void> {
        if (Result<void> allowed = request_allowed(link, index); !allowed) {
            return allowed;
        }
        if (link.readonly) {
            return OsError{EPERM};
        }
        return change(link);
    });
}

template <class T>
bool parse_number(std::string_view text, T& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // Rejects empty text, trailing characters such as "12x", and values out of T's range.
    return ec == std::errc{} && end == text.data() + text.size() && !text.empty();
}

bool parse_flag(std::string_view text, bool& out) {
    // Only "0" and "1" are accepted; anything else makes the line invalid.
    if (text == "0" || text == "1") {
        out = text == "1";
        return true;
    }
    return false;
}

// A false return makes parse_link reject the whole line. has_index is set only by a valid "index"
// field.
bool apply_field(Link& link, std::string_view key, std::string_view value, bool& has_index) {
    if (key == "index") {
        has_index = parse_number(value, link.index);
        return has_index;
    }
    if (key == "up") {
        return parse_flag(value, link.up);
    }
    if (key == "readonly") {
        return parse_flag(value, link.readonly);
    }
    if (key == "bitrate") {
        std::uint32_t bitrate = 0;
        // "-" means no value, the same form to_string writes for an empty optional.
        if (value == "-") {
            link.bitrate.reset();
        } else if (parse_number(value, bitrate)) {
            link.bitrate = bitrate;
        } else {
            return false;
        }
        return true;
    }
    if (key == "state") {
        if (value == "-") {
            link.state.reset();
            return true;
        }
        link.state = parse_can_state(value);
        return link.state.has_value();
    }
    if (key == "fail") {
        // Negative values are rejected, matching the rule set_fail enforces on writing.
        return parse_number(value, link.fail) && link.fail >= 0;
    }
    // Unknown keys are skipped, so their fields do not make the line invalid.
    return true;  // unknown keys are for newer writers
}

sockaddr_un unix_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies the terminating NUL as well. Callers check fits_unix_address first, so the copy stays
    // inside sun_path.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

bool fits_unix_address(const std::string& path) {
    // Strictly less than the field size, leaving room for the NUL.
    return path.size() < sizeof(sockaddr_un{}.sun_path);
}

// A missing directory gives an empty list, so a frame then reaches nobody.
std::vector<std::string> endpoint_names(const std::string& ifdir) {
    std::vector<std::string> names;
    DIR* directory = ::opendir(ifdir.c_str());
    if (directory == nullptr) {
        return names;
    }
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name = entry->d_name;
        // Only the prefix is compared, so ".", "..", lock, link and .link-* temporaries are all
        // left out.
        if (name.substr(0, kEndpointPrefix.size()) == kEndpointPrefix) {
            names.emplace_back(name);
        }
    }
    ::closedir(directory);
    return names;
}

}  // namespace

std::optional<std::string> directory_from_env() {
    const char* value = std::getenv(kEnvironmentVariable);
    // An empty value is treated the same as an unset variable.
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

std::string to_string(const Link& link) {
    // For example "index=3 up=1 bitrate=- state=- readonly=0 fail=0", which parse_link reads back
    // into the same Link.
    return "index=" + std::to_string(link.index) + " up=" + (link.up ? "1" : "0") +
           " bitrate=" + (link.bitrate ? std::to_string(*link.bitrate) : "-") +
           " state=" + (link.state ? platform::to_string(*link.state) : "-") +
           " readonly=" + (link.readonly ? "1" : "0") + " fail=" + std::to_string(link.fail);
}

std::optional<Link> parse_link(std::string_view line) {
    // Only the first line counts. Fields are split on single spaces, and the empty fields left by
    // repeated spaces are skipped.
    if (const auto end = line.find('\n'); end != std::string_view::npos) {
        line = line.substr(0, end);
    }
    Link link;
    bool has_index = false;
    while (!line.empty()) {
        const auto end = line.find(' ');
        const std::string_view field = line.substr(0, end);
        // With no space left, this field is the last one and the loop ends.
        line = end == std::string_view::npos ? std::string_view{} : line.substr(end + 1);
        if (field.empty()) {
            continue;
        }
        const auto equals = field.find('=');
        if (equals == std::string_view::npos) {
            return std::nullopt;
        }
        if (!apply_field(link, field.substr(0, equals), field.substr(equals + 1), has_index)) {
            return std::nullopt;
        }
    }
    // A line without a valid index is rejected; any other missing field keeps Link's default.
    if (!has_index) {
        return std::nullopt;
    }
    return link;
}

bool valid_interface_name(std::string_view name) {
    // At most 15 bytes, the Linux interface-name limit without its NUL. Excluding '/', "." and
    // ".." keeps the name one level below `dir`.
    return !name.empty() && name.size() <= 15 && name.find('/') == std::string_view::npos &&
           name != "." && name != "..";
}

Result<Link> add_interface(const std::string& dir, const std::string& name, bool up) {
    if (!valid_interface_name(name)) {
        // Creation reports a bad name as EINVAL, while the other calls report it as ENODEV.
        return OsError{EINVAL};
    }
    // EEXIST is tolerated so that concurrent creators both get through to the lock, which then
    // decides between them.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        return last_os_error();
    }
    const std::string ifdir = interface_dir(dir, name);
    if (::mkdir(ifdir.c_str(), 0755) != 0 && errno != EEXIST) {
        return last_os_error();
    }
    // Under the interface lock, so a concurrent creator or deleter of the same name waits.
    Result<Fd> lock = lock_file(ifdir + "/lock");
    if (!lock) {
        return lock.error();
    }
    // Only `link` marks an existing interface. A directory without it, such as one left by a
    // partial deletion, is reused.
    if (::access(link_path(dir, name).c_str(), F_OK) == 0) {
        return OsError{EEXIST};
    }
    // The interface lock is held while `.ifindex` is locked, so the order is always interface lock
    // first, then the counter.
    Result<std::uint32_t> index = take_index(dir);
    if (!index) {
        return index.error();
    }
    Link link;
    link.index = index.value();
    link.up = up;
    // A new interface starts ErrorActive; the other fields keep Link's defaults.
    link.state = CanState::ErrorActive;
    if (Result<void> written = write_link(dir, name, link); !written) {
        return written.error();
    }
    return link;
}

Result<void> delete_interface(const std::string& dir, const std::string& name) {
    if (!valid_interface_name(name)) {
        return OsError{ENODEV};
    }
    Result<Fd> lock = lock_interface(dir, name);
    if (!lock) {
        return lock.error();
    }
    const std::string ifdir = interface_dir(dir, name);
    // Removing `link` first makes read_link report ENODEV from here on, so the interface counts as
    // gone even if the clearing below is incomplete.
    if (::unlink(link_path(dir, name).c_str()) != 0) {
        return absent_as_no_device(last_os_error());
    }
    // The interface is gone now; what remains is cleared. An opener that raced us may still
    // bind an endpoint here before the directory goes, hence a few rounds.
    for (int round = 0; round < 20; ++round) {
        if (DIR* directory = ::opendir(ifdir.c_str())) {
            while (const dirent* entry = ::readdir(directory)) {
                const std::string_view entry_name = entry->d_name;
                if (entry_name != "." && entry_name != "..") {
                    ::unlink((ifdir + "/").append(entry_name).c_str());
                }
            }
            ::closedir(directory);
        }
        // ENOTEMPTY means a new entry, such as an endpoint, appeared, so another round runs.
        // Success or any other error ends the loop.
        if (::rmdir(ifdir.c_str()) == 0 || errno != ENOTEMPTY) {
            break;
        }
    }
    return {};
}

Result<Link> read_link(const std::string& dir, const std::string& name) {
    if (!valid_interface_name(name)) {
        return OsError{ENODEV};
    }
    Result<std::string> content = read_file(link_path(dir, name));
    if (!content) {
        // A missing file gives ENODEV. A file that does not parse gives EIO, not ENODEV.
        return absent_as_no_device(content.error());
    }
    std::optional<Link> link = parse_link(content.value());
    if (!link) {
        return OsError{EIO};
    }
    return *link;
}

// Unlike change_up, the set_* calls ignore index, readonly and fail, so they can change a link
// that refuses normal requests.
Result<void> set_up(const std::string& dir, const std::string& name, bool up) {
    return modify_link(dir, name, [&](Link& link) -> Result<void> {
        link.up = up;
        return {};
    });
}

Result<void> set_bitrate(const std::string& dir, const std::string& name,
                         std::optional<std::uint32_t> bitrate) {
    return modify_link(dir, name, [&](Link& link) -> Result<void> {
        link.bitrate = bitrate;
        return {};
    });
}

Result<void> set_state(const std::string& dir, const std::string& name,
                       std::optional<CanState> state) {
    return modify_link(dir, name, [&](Link& link) -> Result<void> {
        link.state = state;
        return {};
    });
}

Result<void> set_readonly(const std::string& dir, const std::string& name, bool readonly) {
    return modify_link(dir, name, [&](Link& link) -> Result<void> {
        link.readonly = readonly;
        return {};
    });
}

Result<void> set_fail(const std::string& dir, const std::string& name, int error) {
    // Negative values are refused here so that every written line passes parse_link's `fail` rule.
    if (error < 0) {
        return OsError{EINVAL};
    }
    return modify_link(dir, name, [&](Link& link) -> Result<void> {
        link.fail = error;
        return {};
    });
}

// Returns the index that later goes to bit_rate, change_up, set_bit_timing and state.
Result<std::uint32_t> lookup_index(const std::string& dir, const std::string& name) {
    Result<Link> link = read_link(dir, name);
    if (!link) {
        return link.error();
    }
    return link.value().index;
}

Result<std::optional<std::uint32_t>> bit_rate(const std::string& dir, const std::string& name,
                                              std::uint32_t index) {
    // Unlocked: the value comes from one read of the file, checked against `index` and `fail`.
    Result<Link> link = checked_link(dir, name, index);
    if (!link) {
        return link.error();
    }
    return link.value().bitrate;
}

Result<void> change_up(const std::string& dir, const std::string& name, std::uint32_t index,
                       bool up) {
    return change_link(dir, name, index, [&](Link& link) -> Result<void> {
        link.up = up;
        return {};
    });
}

Result<void> set_bit_timing(const std::string& dir, const std::string& name, std::uint32_t index,
                            const can_bittiming& timing) {
    return change_link(dir, name, index, [&](Link& link) -> Result<void> {
        // Timing is refused with EBUSY while the link is up, and only its bitrate field is stored.
        if (link.up) {
            return OsError{EBUSY};
        }
        link.bitrate = timing.bitrate;
        return {};
    });
}

Result<std::optional<CanState>> state(const std::string& dir, const std::string& name,
                                      std::uint32_t index) {
    Result<Link> link = checked_link(dir, name, index);
    if (!link) {
        return link.error();
    }
    return link.value().state;
}

// --- Socket ----------------------------------------------------------------------------------

Result<Socket> Socket::open(const std::string& dir, const std::string& name, bool receive) {
    // The index is recorded once; start_frame compares it against each new read to notice a
    // re-created interface.
    Result<Link> link = read_link(dir, name);
    if (!link) {
        return link.error();
    }
    Socket socket;
    socket.dir_ = dir;
    socket.name_ = name;
    socket.index_ = link.value().index;
    // Nonblocking, so read and deliver never wait. A send-only socket is never bound, has no
    // endpoint file, and so receives nothing.
    socket.fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket.fd_ < 0) {
        return last_os_error();
    }
    if (!receive) {
        return socket;
    }
    // Endpoint numbers are unique within the process; a leftover of a dead process with our pid
    // (EADDRINUSE) just moves us on to the next number.
    static std::atomic<unsigned> next_endpoint{0};
    const std::string prefix = interface_dir(dir, name) + "/ep-" + std::to_string(::getpid()) + "-";
    for (;;) {
        const std::string path = prefix + std::to_string(next_endpoint.fetch_add(1));
        if (!fits_unix_address(path)) {
            return OsError{ENAMETOOLONG};
        }
        const sockaddr_un address = unix_address(path);
        // bind creates the endpoint file. Its device and inode are recorded so close removes only
        // that file, not a newer one at the same path.
        if (::bind(socket.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            struct stat status {};
            if (::stat(path.c_str(), &status) == 0) {
                socket.endpoint_dev_ = status.st_dev;
                socket.endpoint_ino_ = status.st_ino;
            }
            socket.endpoint_ = path;
            return socket;
        }
        if (errno != EADDRINUSE) {
            // A removed interface directory makes bind fail with ENOENT, which is reported as
            // ENODEV.
            return absent_as_no_device(last_os_error());
        }
    }
}

// The moved-from socket keeps fd -1 and an empty endpoint, so its close does nothing.
Socket::Socket(Socket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      dir_(std::move(other.dir_)),
      name_(std::move(other.name_)),
      index_(other.index_),
      endpoint_(std::exchange(other.endpoint_, {})),
      endpoint_dev_(other.endpoint_dev_),
      endpoint_ino_(other.endpoint_ino_),
      stuck_(std::move(other.stuck_)),
      pending_(std::exchange(other.pending_, std::nullopt)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        // This socket's own endpoint and descriptor are released before it takes over the other's.
        close();
        fd_ = std::exchange(other.fd_, -1);
        dir_ = std::move(other.dir_);
        name_ = std::move(other.name_);
        index_ = other.index_;
        endpoint_ = std::exchange(other.endpoint_, {});
        endpoint_dev_ = other.endpoint_dev_;
        endpoint_ino_ = other.endpoint_ino_;
        stuck_ = std::move(other.stuck_);
        pending_ = std::exchange(other.pending_, std::nullopt);
    }
    return *this;
}

Socket::~Socket() {
    close();
}

void Socket::close() {
    if (!endpoint_.empty()) {
        struct stat status {};
        // The endpoint is removed only if the path still names the file this socket bound.
        if (::stat(endpoint_.c_str(), &status) == 0 && status.st_dev == endpoint_dev_ &&
            status.st_ino == endpoint_ino_) {
            ::unlink(endpoint_.c_str());
        }
        endpoint_.clear();
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Result<can_frame> Socket::read() {
    for (;;) {
        // Larger than a frame, so a longer datagram shows its size (MSG_TRUNC) and is skipped.
        alignas(can_frame) unsigned char buffer[2 * kFrameSize];
        // Nonblocking: an empty queue returns EAGAIN as an error. MSG_TRUNC reports the real
        // datagram length, so a 72-byte datagram shows as 72 and is skipped.
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_os_error();
        }
        // Datagrams of any other size, shorter ones included, are dropped and the next is read.
        if (static_cast<std::size_t>(n) != kFrameSize) {
            continue;
        }
        can_frame frame;
        std::memcpy(&frame, buffer, kFrameSize);
        if ((frame.can_id & CAN_ERR_FLAG) != 0) {
            continue;  // a raw socket's default error mask lets no error frame through
        }
        return frame;
    }
}

Socket::Delivery Socket::deliver(const std::string& path, const can_frame& frame) {
    if (!fits_unix_address(path)) {
        return Delivery::Gone;
    }
    const sockaddr_un address = unix_address(path);
    for (;;) {
        const ssize_t n = ::sendto(fd_, &frame, kFrameSize, MSG_DONTWAIT | MSG_NOSIGNAL,
                                   reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (n >= 0) {
            return Delivery::Taken;
        }
        switch (errno) {
            case EINTR:
                continue;
            // The receiver's queue is full; start_frame and retry_full_receivers may try it again.
            case EAGAIN:
                return Delivery::Full;
            case ECONNREFUSED:
            // No socket is bound at the path, or the path is gone. The file is removed so later
            // frames no longer find it.
            case ENOENT:
                ::unlink(path.c_str());
                return Delivery::Gone;
            default:
                // Not a receiver we can serve (e.g. not a socket): the frame is lost for it.
                return Delivery::Gone;
        }
    }
}

Result<void> Socket::write(const can_frame& frame) {
    Result<void> written = try_write(frame);
    // Sleeps kRetryInterval between tries while EAGAIN comes back. Each retry with the same frame
    // goes through retry_full_receivers, so the wait ends once the frame's deadline passes.
    while (!written && written.error().code == EAGAIN) {
        std::this_thread::sleep_for(kRetryInterval);
        written = try_write(frame);
    }
    return written;
}

Result<void> Socket::try_write(const can_frame& frame) {
    // A frame equal byte for byte to the pending one is a retry of it, and only its remaining full
    // receivers are tried again.
    if (pending_ && std::memcmp(&pending_->frame, &frame, kFrameSize) == 0) {
        return retry_full_receivers();
    }
    if (pending_) {
        // The caller gave up on the earlier frame: its waiting receivers count as stuck.
        stuck_.insert(pending_->waiting.begin(), pending_->waiting.end());
        pending_.reset();
    }
    return start_frame(frame);
}

Result<void> Socket::start_frame(const can_frame& frame) {
    // Each new frame rereads the link: ENODEV if it is gone or re-created, ENETDOWN if it is down.
    // Retries skip this check.
    Result<Link> link = read_link(dir_, name_);
    if (!link || link.value().index != index_) {
        return OsError{ENODEV};
    }
    if (!link.value().up) {
        return OsError{ENETDOWN};
    }
    const std::string ifdir = interface_dir(dir_, name_);
    // The file name of this socket's own endpoint, or empty for a send-only socket.
    const std::string own_name =
        endpoint_.empty() ? std::string{} : endpoint_.substr(endpoint_.rfind('/') + 1);

    const std::vector<std::string> names = endpoint_names(ifdir);
    // Forget stuck receivers that have gone, so the set only holds present endpoints.
    std::erase_if(stuck_, [&](const std::string& path) {
        // stuck_ holds full paths and names holds file names, so the directory prefix and '/' are
        // stripped before comparing.
        return std::find(names.begin(), names.end(), path.substr(ifdir.size() + 1)) == names.end();
    });
    std::vector<std::string> waiting;
    for (const std::string& name : names) {
        if (name == own_name) {
            continue;  // no echo to the sender
        }
        const std::string path = ifdir + "/" + name;
        const Delivery delivery = deliver(path, frame);
        // A full receiver that is not stuck is waited for. A full stuck one is skipped at once. A
        // receiver that took the frame or is gone stops being stuck.
        if (delivery == Delivery::Full && stuck_.count(path) == 0) {
            waiting.push_back(path);
        } else if (delivery != Delivery::Full) {
            stuck_.erase(path);
        }
    }
    if (waiting.empty()) {
        return {};
    }
    // Patience for full receivers, all at once, bounded by one deadline for the frame.
    pending_ = Pending{frame, std::move(waiting), std::chrono::steady_clock::now() + kPatience};
    // EAGAIN tells the caller to call try_write again with the same frame.
    return OsError{EAGAIN};
}

Result<void> Socket::retry_full_receivers() {
    // Receivers that took the frame, or are gone, leave the waiting list.
    std::erase_if(pending_->waiting, [&](const std::string& path) {
        return deliver(path, pending_->frame) != Delivery::Full;
    });
    // For example, with receivers still full 60 ms after the first try, EAGAIN comes back; from
    // 100 ms on, the call gives up on them.
    if (!pending_->waiting.empty() && std::chrono::steady_clock::now() < pending_->deadline) {
        return OsError{EAGAIN};
    }
    // Out of patience: the frame is lost for them, and they are tried without waiting from now on.
    stuck_.insert(pending_->waiting.begin(), pending_->waiting.end());
    pending_.reset();
    return {};
}

}  // namespace kiv::platform::simcan
