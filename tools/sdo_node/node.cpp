/*
 * Runs the node. run polls the CAN socket and the stop descriptor, and receive_all drains the
 * socket and passes frames addressed to this node to handle. handle lets the server answer and
 * queues that answer in outgoing_. send_due writes the queue from the front. When the socket is
 * full, send_due records blocked_since_ and either sets retry_at_ or has run poll for POLLOUT;
 * next_wake turns that state into the poll timeout.
 */
#include "sdo_node/node.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "sdo_node/dictionary.hpp"

namespace kiv::sdo_node {

namespace {

// Builds the answer frame on COB-ID 0x580 plus the node id, e.g. 0x585 for node 5. count never
// exceeds 8: raw answers are limited to 8 bytes when parsed, and served answers are 8-byte Frames.
can_frame answer_frame(unsigned node_id, const std::uint8_t* bytes, std::size_t count) {
    can_frame frame{};
    frame.can_id = 0x580 + node_id;
    frame.len = static_cast<std::uint8_t>(count);
    std::memcpy(frame.data, bytes, count);
    return frame;
}

// A frame that stays unwritable this long is lost, as on a bus whose transmit buffer stays full.
constexpr auto kGiveUpAfter = std::chrono::seconds(1);

}  // namespace

int signal_descriptor() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // A shell starts background jobs with SIGINT ignored; an ignored signal never reaches the
    // descriptor.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    // Blocking keeps the default action from ending the process: the signals stay pending and only
    // make the returned signalfd readable.
    if (sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) {
        return -1;
    }
    return signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
}

int Node::run(int stop_fd) {
    for (;;) {
        send_due();
        // While an answer waits for room it keeps reading: another node that waits for room at
        // this one's socket is served meanwhile, so two nodes never wait for each other.
        const short out = waiting_for_writable_ ? POLLOUT : 0;
        pollfd fds[2] = {{socket_.fd(), static_cast<short>(POLLIN | out), 0}, {stop_fd, POLLIN, 0}};
        timespec wait{};
        timespec* limit = nullptr;
        // With nothing queued, limit stays null and the poll waits without a timeout. Otherwise
        // the time left, clamped at zero, is split up: 1.5 s left gives tv_sec 1 and tv_nsec
        // 500000000.
        if (const auto next = next_wake()) {
            const auto left = std::max(*next - std::chrono::steady_clock::now(),
                                       std::chrono::steady_clock::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            wait.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            wait.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            limit = &wait;
        }
        if (::ppoll(fds, 2, limit, nullptr) < 0 && errno != EINTR) {
            std::perror("sdo_node: poll");
            return kFailure;
        }
        // A stop signal ends the node before the socket is read in this pass.
        if (fds[1].revents != 0) {
            return 0;
        }
        // POLLOUT alone means there is room again, which the next pass's send_due uses. Readable
        // data or an error condition goes to receive_all.
        if ((fds[0].revents & ~POLLOUT) != 0 && !receive_all()) {
            return kFailure;
        }
    }
}

// The give-up time lets send_due run after a full second even if the socket never turns writable.
// Otherwise the front answer's due time is used, held back by retry_at_, which stays at the
// clock's epoch until wait_to_write_again sets it.
std::optional<std::chrono::steady_clock::time_point> Node::next_wake() const {
    if (outgoing_.empty()) {
        return std::nullopt;
    }
    if (waiting_for_writable_) {
        return *blocked_since_ + kGiveUpAfter;  // unless readiness comes first
    }
    return std::max(outgoing_.front().due, retry_at_);
}

// Reads until EAGAIN, so one readiness event drains every queued frame; any other read error ends
// the node with kFailure.
bool Node::receive_all() {
    for (;;) {
        auto frame = socket_.read();
        if (!frame) {
            if (frame.error().code == EAGAIN || frame.error().code == EINTR) {
                return true;
            }
            std::fprintf(stderr, "sdo_node: read: %s\n", to_string(frame.error()).c_str());
            return false;
        }
        const can_frame& f = frame.value();
        // Standard data frames to this node only; everything else is other nodes' traffic.
        if ((f.can_id & (CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_ERR_FLAG)) == 0 &&
            f.can_id == 0x600 + options_.node_id) {
            handle(f);
        }
    }
}

void Node::handle(const can_frame& f) {
    Frame request{};  // a short frame's missing bytes read as zero
    std::memcpy(request.data(), f.data, std::min<std::size_t>(f.len, 8));
    // Counts only frames addressed to this node, starting at 1 and before raw_for, so --raw 1:
    // matches the first of them.
    ++requests_;
    if (options_.verbose) {
        std::fprintf(stderr, "sdo_node: rx %03X  %s\n", f.can_id, hex(f.data, f.len).c_str());
    }
    // The server sees every request, even when silent or replaced, so its transfer state moves on
    // as if it had answered.
    const std::optional<Frame> served = server_.serve(request);
    if (options_.silent) {
        return;
    }
    std::optional<can_frame> answer;
    // A replacement wins over the server's answer and is sent even when the server gives none, as
    // after a client's abort.
    if (const RawAnswer* raw = raw_for(requests_)) {
        answer = answer_frame(options_.node_id, raw->bytes.data(), raw->bytes.size());
    } else if (served) {
        answer = answer_frame(options_.node_id, served->data(), served->size());
    }
    if (!answer) {
        return;
    }
    // Every answer gets the same delay, so due times rise with arrival and the deque stays in
    // request order; --twice queues two copies with one due time.
    const auto due = std::chrono::steady_clock::now() + options_.delay;
    for (int copies = options_.twice ? 2 : 1; copies > 0; --copies) {
        outgoing_.push_back({due, *answer});
    }
    // Writes at once whatever is already due, e.g. every answer when --delay is 0.
    send_due();
}

// The first numbered match is returned; among unnumbered replacements the last one given stands.
// With --raw 2:80 --raw 43, request 2 gets 80 and every other request gets 43.
const RawAnswer* Node::raw_for(std::uint64_t request) const {
    const RawAnswer* every = nullptr;
    for (const RawAnswer& raw : options_.raw) {
        if (raw.request == request) {
            return &raw;
        }
        if (!raw.request) {
            every = &raw;
        }
    }
    return every;
}

void Node::send_due() {
    // Cleared first, so only a fresh EAGAIN below makes run poll for POLLOUT again.
    waiting_for_writable_ = false;
    auto now = std::chrono::steady_clock::now();
    while (!outgoing_.empty() && outgoing_.front().due <= now && retry_at_ <= now) {
        const can_frame& frame = outgoing_.front().frame;
        auto written = socket_.try_write(frame);
        // The refused frame stays at the front. blocked_since_ is set only once per frame, so the
        // one-second limit counts from its first refusal.
        if (!written && written.error().code == EAGAIN) {
            if (!blocked_since_) {
                blocked_since_ = now;
            }
            if (now - *blocked_since_ < kGiveUpAfter) {
                wait_to_write_again();
                return;
            }
            // After a second of refusals the frame is dropped like any other failed write, and the
            // next one is tried.
            std::fprintf(stderr, "sdo_node: answer lost: the socket stays full\n");
        } else if (!written) {
            std::fprintf(stderr, "sdo_node: answer lost: %s\n", to_string(written.error()).c_str());
        } else if (options_.verbose) {
            std::fprintf(stderr, "sdo_node: tx %03X  %s\n", frame.can_id,
                         hex(frame.data, frame.len).c_str());
        }
        blocked_since_.reset();
        outgoing_.pop_front();
        // Read again because more answers may have become due while writing.
        now = std::chrono::steady_clock::now();
    }
}

// With an interval from the socket, retries run on a timer through retry_at_. Without one, run
// waits for POLLOUT with the give-up time as the poll's limit.
void Node::wait_to_write_again() {
    if (const auto interval = socket_.write_retry_interval()) {
        retry_at_ = std::chrono::steady_clock::now() + *interval;
    } else {
        waiting_for_writable_ = true;
    }
}

}  // namespace kiv::sdo_node
