#include "platform/simcan_socket.hpp"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/simcan_files.hpp"
#include "platform/simcan_link.hpp"
#include "platform/simcan_watch.hpp"

namespace kiv::platform::simcan {

namespace {

constexpr std::size_t kFrameSize = sizeof(can_frame);
constexpr auto kPatience = std::chrono::milliseconds(100);
constexpr std::string_view kEndpointPrefix = "ep-";
// How many frames a library endpoint's overflow holds: about what a raw CAN socket's default
// receive buffer holds.
constexpr std::size_t kOverflowFrames = 256;

sockaddr_un unix_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

bool fits_unix_address(const std::string& path) {
    return path.size() < sizeof(sockaddr_un{}.sun_path);
}

// The names of the endpoints in `ifdir`, none when they could not be listed (an absent
// directory has none).
std::optional<std::vector<std::string>> endpoint_names(const std::string& ifdir) {
    std::vector<std::string> names;
    DIR* directory = ::opendir(ifdir.c_str());
    if (directory == nullptr) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return names;
        }
        return std::nullopt;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(directory);
        if (entry == nullptr) {
            break;
        }
        const std::string_view name = entry->d_name;
        if (name.substr(0, kEndpointPrefix.size()) == kEndpointPrefix) {
            names.emplace_back(name);
        }
    }
    const bool complete = errno == 0;
    ::closedir(directory);
    if (!complete) {
        return std::nullopt;
    }
    return names;
}

// What one datagram read from `fd` gave: a frame, nothing to take (a datagram of another size or
// an error frame, which a raw CAN socket with the default error mask never delivers), or the
// error that ended the read (EAGAIN when the socket is empty).
struct Received {
    std::optional<can_frame> frame;
    std::optional<OsError> error;
};

Received receive_datagram(int fd) {
    for (;;) {
        // Larger than a frame, so a longer datagram shows its size (MSG_TRUNC) and is skipped.
        alignas(can_frame) unsigned char buffer[2 * kFrameSize];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {std::nullopt, last_os_error()};
        }
        if (static_cast<std::size_t>(n) != kFrameSize) {
            return {};
        }
        can_frame frame;
        std::memcpy(&frame, buffer, kFrameSize);
        if ((frame.can_id & CAN_ERR_FLAG) != 0) {
            return {};
        }
        return {frame, std::nullopt};
    }
}

}  // namespace

// A library endpoint's overflow. A Unix datagram socket holds about 10 datagrams where a raw CAN
// socket holds hundreds of frames, and the link's receive task shares the runtime's worker with
// the writers of this process, which cannot let it read while they write. So a writer of this
// process that finds a library endpoint full moves the frames waiting in its socket here, in
// their order, and then delivers to the emptied socket; the endpoint's reader takes these frames
// before the socket's. While frames wait here the socket holds at least the one delivered after
// them, so its readiness still tells the reader that frames wait. Writers of other processes
// still find the socket itself full and wait for it as before.
struct Socket::Overflow {
    std::mutex mutex;
    int fd = -1;  // the endpoint's socket; -1 once it is closed
    std::deque<can_frame> frames;

    // Moves what waits in the socket here while there is room; tells whether any of it moved.
    bool take_from_socket() {
        std::lock_guard lock(mutex);
        bool moved = false;
        while (fd >= 0 && frames.size() < kOverflowFrames) {
            Received received = receive_datagram(fd);
            if (received.error) {
                break;
            }
            moved = true;
            if (received.frame) {
                frames.push_back(*received.frame);
            }
        }
        return moved;
    }
};

namespace {

// The receive endpoints the library's links hold in this process, with their overflows. A
// writer serves them before any other endpoint: the kernel's loopback hands a frame to every
// local socket in one pass, so nothing that answers a frame (a node in another process, or one
// a program runs in this process on an endpoint of its own) can overtake the link's own copy of
// it. Writers keep their order until `generation` moves.
class LibraryEndpoints {
  public:
    static LibraryEndpoints& instance() {
        // Leaked: workers may write while statics go.
        static auto* endpoints = new LibraryEndpoints();
        return *endpoints;
    }

    void add(const std::string& path, std::shared_ptr<Socket::Overflow> overflow) {
        std::lock_guard lock(mutex_);
        paths_.insert_or_assign(path, std::move(overflow));
        generation_.fetch_add(1);
    }
    void remove(const std::string& path) {
        std::lock_guard lock(mutex_);
        paths_.erase(path);
        generation_.fetch_add(1);
    }
    std::uint64_t generation() const { return generation_.load(); }

    // The overflow of the library's endpoint at `path`, none for another endpoint.
    std::shared_ptr<Socket::Overflow> overflow_of(const std::string& path) {
        std::lock_guard lock(mutex_);
        auto found = paths_.find(path);
        return found == paths_.end() ? nullptr : found->second;
    }

    // Moves the library's endpoints of `paths` to its front, each part in its order; gives how
    // many they are.
    std::size_t put_first(std::vector<std::string>& paths) {
        std::lock_guard lock(mutex_);
        const auto others =
            std::stable_partition(paths.begin(), paths.end(),
                                  [&](const std::string& path) { return paths_.count(path) != 0; });
        return static_cast<std::size_t>(others - paths.begin());
    }

  private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Socket::Overflow>> paths_;
    std::atomic<std::uint64_t> generation_{0};
};

}  // namespace

// Behind a pointer: receiving sockets never write, and a socket lives in coroutine frames the
// runtime recycles only while they stay small.
struct Socket::View {
    explicit View(const std::string& ifdir) : watch(ifdir) {}

    std::span<const std::string> library() const {
        return std::span<const std::string>(receivers).first(library_receivers);
    }
    std::span<const std::string> others() const {
        return std::span<const std::string>(receivers).subspan(library_receivers);
    }

    // Reports every change in the interface's directory, by any process.
    DirectoryWatch watch;
    // The link as last read, none when it could not be read.
    std::optional<Link> link;
    // The paths of the other endpoints, the library's first, and how many of them are the
    // library's as of `library_generation`.
    std::vector<std::string> receivers;
    std::size_t library_receivers = 0;
    std::uint64_t library_generation = 0;
    // The last read failed for another reason than the interface's absence (too many open
    // files...): read again at the next frame, not only at the next change.
    bool stale = true;

    // Receivers that ran out of patience: tried once per frame, without waiting, until they
    // take one again.
    std::set<std::string> stuck;
    // A socket connected to each receiver served so far: sending on it skips the lookup of the
    // receiver's path that each send by path costs (a third of a frame's cost per receiver).
    std::map<std::string, Fd> connections;
    // A frame that full receivers still wait for; `others_next`: the endpoints after the
    // library's get it once these have.
    struct Pending {
        can_frame frame;
        std::vector<std::string> waiting;
        std::chrono::steady_clock::time_point deadline;
        bool others_next;
    };
    std::optional<Pending> pending;
};

Result<Socket> Socket::open(const std::string& dir, const std::string& name, Endpoint endpoint) {
    Result<Link> link = read_link(dir, name);
    if (!link) {
        return link.error();
    }
    Socket socket;
    socket.dir_ = dir;
    socket.name_ = name;
    socket.index_ = link.value().index;
    socket.fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.fd_) {
        return last_os_error();
    }
    if (endpoint == Endpoint::None) {
        return socket;
    }
    socket.library_endpoint_ = endpoint == Endpoint::Library;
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
        // Known as the library's before it exists, so no writer that sees it serves it late.
        if (socket.library_endpoint_) {
            socket.overflow_ = std::make_shared<Overflow>();
            socket.overflow_->fd = socket.fd_.get();
            LibraryEndpoints::instance().add(path, socket.overflow_);
        }
        if (::bind(socket.fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
            0) {
            struct stat status {};
            if (::stat(path.c_str(), &status) == 0) {
                socket.endpoint_dev_ = status.st_dev;
                socket.endpoint_ino_ = status.st_ino;
            }
            socket.endpoint_ = path;
            return socket;
        }
        const OsError failed = last_os_error();
        if (socket.library_endpoint_) {
            LibraryEndpoints::instance().remove(path);
            socket.overflow_.reset();
        }
        if (failed.code != EADDRINUSE) {
            return absent_as_no_device(failed);
        }
    }
}

Socket::Socket(Socket&& other) noexcept
    : fd_(std::move(other.fd_)),
      dir_(std::move(other.dir_)),
      name_(std::move(other.name_)),
      index_(other.index_),
      library_endpoint_(other.library_endpoint_),
      endpoint_(std::exchange(other.endpoint_, {})),
      endpoint_dev_(other.endpoint_dev_),
      endpoint_ino_(other.endpoint_ino_),
      overflow_(std::move(other.overflow_)),
      view_(std::move(other.view_)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::move(other.fd_);
        dir_ = std::move(other.dir_);
        name_ = std::move(other.name_);
        index_ = other.index_;
        library_endpoint_ = other.library_endpoint_;
        endpoint_ = std::exchange(other.endpoint_, {});
        endpoint_dev_ = other.endpoint_dev_;
        endpoint_ino_ = other.endpoint_ino_;
        overflow_ = std::move(other.overflow_);
        view_ = std::move(other.view_);
    }
    return *this;
}

Socket::~Socket() {
    close();
}

void Socket::close() {
    if (!endpoint_.empty()) {
        struct stat status {};
        if (::stat(endpoint_.c_str(), &status) == 0 && status.st_dev == endpoint_dev_ &&
            status.st_ino == endpoint_ino_) {
            ::unlink(endpoint_.c_str());
        }
        if (library_endpoint_) {
            LibraryEndpoints::instance().remove(endpoint_);
        }
        endpoint_.clear();
    }
    if (overflow_) {
        // No writer moves frames out of the socket any more once it is closed.
        std::lock_guard lock(overflow_->mutex);
        overflow_->fd = -1;
        overflow_->frames.clear();
    }
    overflow_.reset();
    fd_.reset();
    view_.reset();  // and the watch's descriptor
}

Result<can_frame> Socket::read() {
    std::unique_lock<std::mutex> lock;
    if (overflow_) {
        // Under the overflow's lock, so no writer moves frames past the one read here.
        lock = std::unique_lock(overflow_->mutex);
        if (!overflow_->frames.empty()) {
            const can_frame frame = overflow_->frames.front();
            overflow_->frames.pop_front();
            return frame;
        }
    }
    for (;;) {
        Received received = receive_datagram(fd_.get());
        if (received.error) {
            return *received.error;
        }
        if (received.frame) {
            return *received.frame;
        }
    }
}

int Socket::connection_to(const std::string& path) {
    auto& connections = view_->connections;
    if (auto found = connections.find(path); found != connections.end()) {
        return found->second.get();
    }
    Fd connected(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const sockaddr_un address = unix_address(path);
    if (!connected || ::connect(connected.get(), reinterpret_cast<const sockaddr*>(&address),
                                sizeof address) != 0) {
        return -1;  // no socket at the path (it goes by path, which finds that out) or no fd
    }
    return connections.emplace(path, std::move(connected)).first->second.get();
}

Socket::Delivery Socket::deliver(const std::string& path, const can_frame& frame) {
    if (!fits_unix_address(path)) {
        return Delivery::Gone;
    }
    const sockaddr_un address = unix_address(path);
    int connected = connection_to(path);
    for (;;) {
        const ssize_t n =
            connected >= 0 ? ::send(connected, &frame, kFrameSize, MSG_DONTWAIT | MSG_NOSIGNAL)
                           : ::sendto(fd_.get(), &frame, kFrameSize, MSG_DONTWAIT | MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (n >= 0) {
            return Delivery::Taken;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error == EAGAIN) {
            if (auto overflow = LibraryEndpoints::instance().overflow_of(path);
                overflow && overflow->take_from_socket()) {
                continue;  // the library's endpoint of this process had its frames moved
            }
            return Delivery::Full;
        }
        if (connected >= 0) {
            // The socket it was connected to is gone; the path may hold another one by now.
            view_->connections.erase(path);
            connected = -1;
            continue;
        }
        if (error == ECONNREFUSED || error == ENOENT) {
            ::unlink(path.c_str());
        }
        // Otherwise not a receiver we can serve (e.g. not a socket): the frame is lost for it.
        return Delivery::Gone;
    }
}

Result<void> Socket::write(const can_frame& frame) {
    Result<void> written = try_write(frame);
    while (!written && written.error().code == EAGAIN) {
        std::this_thread::sleep_for(kRetryInterval);
        written = try_write(frame);
    }
    return written;
}

Result<void> Socket::try_write(const can_frame& frame) {
    if (!view_) {
        view_ = std::make_unique<View>(interface_dir(dir_, name_));
    }
    auto& pending = view_->pending;
    if (pending && std::memcmp(&pending->frame, &frame, kFrameSize) == 0) {
        return retry_full_receivers();
    }
    if (pending) {
        // The caller gave up on the earlier frame: its waiting receivers count as stuck.
        view_->stuck.insert(pending->waiting.begin(), pending->waiting.end());
        pending.reset();
    }
    return start_frame(frame);
}

Result<void> Socket::start_frame(const can_frame& frame) {
    // Asked first and read after, so a change made meanwhile shows at the next frame.
    if (view_->watch.changed() || view_->stale) {
        look_again();
    } else if (view_->library_generation != LibraryEndpoints::instance().generation()) {
        order_receivers();
    }
    const std::optional<Link>& link = view_->link;
    if (!link || link->index != index_) {
        return OsError{ENODEV};
    }
    if (!link->up) {
        return OsError{ENETDOWN};
    }
    return serve(frame, view_->library(), /*others_next=*/true);
}

// Delivers to `receivers`; once none of them waits for the frame any more, to the others when
// `others_next`.
Result<void> Socket::serve(const can_frame& frame, std::span<const std::string> receivers,
                           bool others_next) {
    std::vector<std::string> waiting;
    for (const std::string& path : receivers) {
        const Delivery delivery = deliver(path, frame);
        if (delivery == Delivery::Full && view_->stuck.count(path) == 0) {
            waiting.push_back(path);
        } else if (delivery != Delivery::Full) {
            view_->stuck.erase(path);
        }
    }
    if (!waiting.empty()) {
        // Patience for full receivers, all at once, bounded by one deadline for the group.
        view_->pending = View::Pending{frame, std::move(waiting),
                                       std::chrono::steady_clock::now() + kPatience, others_next};
        return OsError{EAGAIN};
    }
    if (others_next) {
        return serve(frame, view_->others(), /*others_next=*/false);
    }
    return {};
}

void Socket::look_again() {
    Result<Link> link = read_link(dir_, name_);
    const bool link_read = link || link.error().code == ENODEV || link.error().code == EIO;
    view_->link = link ? std::optional<Link>(link.value()) : std::nullopt;
    if (!link && link.error().code == ENODEV) {
        // Gone: whatever comes under the name next is another directory, to be watched anew.
        view_->watch.restart();
    }

    const std::string ifdir = interface_dir(dir_, name_);
    const std::string own_name =
        endpoint_.empty() ? std::string{} : endpoint_.substr(endpoint_.rfind('/') + 1);
    const std::optional<std::vector<std::string>> names = endpoint_names(ifdir);
    std::vector<std::string>& receivers = view_->receivers;
    receivers.clear();
    for (const std::string& name : names.value_or(std::vector<std::string>{})) {
        if (name != own_name) {  // no echo to the sender
            receivers.push_back(ifdir + "/" + name);
        }
    }
    // Forget stuck receivers and connections of those that have gone, so both only hold
    // present endpoints.
    const auto gone = [&](const std::string& path) {
        return std::find(receivers.begin(), receivers.end(), path) == receivers.end();
    };
    std::erase_if(view_->stuck, gone);
    std::erase_if(view_->connections, [&](const auto& entry) { return gone(entry.first); });
    view_->stale = !link_read || !names;
    order_receivers();
}

void Socket::order_receivers() {
    // The generation first: an endpoint added meanwhile moves it again, and is ordered at the
    // next frame.
    view_->library_generation = LibraryEndpoints::instance().generation();
    view_->library_receivers = LibraryEndpoints::instance().put_first(view_->receivers);
}

Result<void> Socket::retry_full_receivers() {
    auto& pending = view_->pending;
    std::erase_if(pending->waiting, [&](const std::string& path) {
        return deliver(path, pending->frame) != Delivery::Full;
    });
    if (!pending->waiting.empty() && std::chrono::steady_clock::now() < pending->deadline) {
        return OsError{EAGAIN};
    }
    // Out of patience: the frame is lost for them, and they are tried without waiting from now on.
    view_->stuck.insert(pending->waiting.begin(), pending->waiting.end());
    const can_frame frame = pending->frame;
    const bool others_next = pending->others_next;
    pending.reset();
    if (others_next) {
        return serve(frame, view_->others(), /*others_next=*/false);
    }
    return {};
}

}  // namespace kiv::platform::simcan
