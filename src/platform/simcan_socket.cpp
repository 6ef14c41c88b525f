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
#include <string_view>
#include <thread>
#include <utility>

#include "platform/simcan_files.hpp"
#include "platform/simcan_link.hpp"
#include "platform/simcan_watch.hpp"

namespace kiv::platform::simcan {

namespace {

constexpr std::size_t kFrameSize = sizeof(can_frame);
constexpr auto kPatience = std::chrono::milliseconds(100);
constexpr std::string_view kEndpointPrefix = "ep-";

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

}  // namespace

// Behind a pointer: receiving sockets never write, and a socket lives in coroutine frames the
// runtime recycles only while they stay small.
struct Socket::View {
    explicit View(const std::string& ifdir) : watch(ifdir) {}

    // Reports every change in the interface's directory, by any process.
    DirectoryWatch watch;
    // The link as last read, none when it could not be read.
    std::optional<Link> link;
    // The paths of the other endpoints.
    std::vector<std::string> receivers;
    // The last read failed for another reason than the interface's absence (too many open
    // files...): read again at the next frame, not only at the next change.
    bool stale = true;
};

Result<Socket> Socket::open(const std::string& dir, const std::string& name, bool receive) {
    Result<Link> link = read_link(dir, name);
    if (!link) {
        return link.error();
    }
    Socket socket;
    socket.dir_ = dir;
    socket.name_ = name;
    socket.index_ = link.value().index;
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
            return absent_as_no_device(last_os_error());
        }
    }
}

Socket::Socket(Socket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      dir_(std::move(other.dir_)),
      name_(std::move(other.name_)),
      index_(other.index_),
      endpoint_(std::exchange(other.endpoint_, {})),
      endpoint_dev_(other.endpoint_dev_),
      endpoint_ino_(other.endpoint_ino_),
      view_(std::move(other.view_)),
      stuck_(std::move(other.stuck_)),
      pending_(std::exchange(other.pending_, std::nullopt)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        dir_ = std::move(other.dir_);
        name_ = std::move(other.name_);
        index_ = other.index_;
        endpoint_ = std::exchange(other.endpoint_, {});
        endpoint_dev_ = other.endpoint_dev_;
        endpoint_ino_ = other.endpoint_ino_;
        view_ = std::move(other.view_);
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
    view_.reset();  // and the watch's descriptor
}

Result<can_frame> Socket::read() {
    for (;;) {
        // Larger than a frame, so a longer datagram shows its size (MSG_TRUNC) and is skipped.
        alignas(can_frame) unsigned char buffer[2 * kFrameSize];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_os_error();
        }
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
            case EAGAIN:
                return Delivery::Full;
            case ECONNREFUSED:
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
    while (!written && written.error().code == EAGAIN) {
        std::this_thread::sleep_for(kRetryInterval);
        written = try_write(frame);
    }
    return written;
}

Result<void> Socket::try_write(const can_frame& frame) {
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
    if (!view_) {
        view_ = std::make_unique<View>(interface_dir(dir_, name_));
    }
    // Asked first and read after, so a change made meanwhile shows at the next frame.
    if (view_->watch.changed() || view_->stale) {
        look_again();
    }
    const std::optional<Link>& link = view_->link;
    if (!link || link->index != index_) {
        return OsError{ENODEV};
    }
    if (!link->up) {
        return OsError{ENETDOWN};
    }
    std::vector<std::string> waiting;
    for (const std::string& path : view_->receivers) {
        const Delivery delivery = deliver(path, frame);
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
    return OsError{EAGAIN};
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
    // Forget stuck receivers that have gone, so the set only holds present endpoints.
    std::erase_if(stuck_, [&](const std::string& path) {
        return std::find(receivers.begin(), receivers.end(), path) == receivers.end();
    });
    view_->stale = !link_read || !names;
}

Result<void> Socket::retry_full_receivers() {
    std::erase_if(pending_->waiting, [&](const std::string& path) {
        return deliver(path, pending_->frame) != Delivery::Full;
    });
    if (!pending_->waiting.empty() && std::chrono::steady_clock::now() < pending_->deadline) {
        return OsError{EAGAIN};
    }
    // Out of patience: the frame is lost for them, and they are tried without waiting from now on.
    stuck_.insert(pending_->waiting.begin(), pending_->waiting.end());
    pending_.reset();
    return {};
}

}  // namespace kiv::platform::simcan
