#pragma once
// A bus in the test's hands for SDO clients: an interface whose transmit queue and receive
// broadcast no link task touches. A thread takes the queued packets as the transmit task would,
// echoes each one back (the loopback every real interface has) and lets a script answer it,
// at once or after a delay (or before the echo). It logs requests and answers in the order they
// happen on this bus. Its delays and periods are measured on the runtime's clock: under a test's
// rt::ManualClock they pass only as the test advances it (deliver_due() then delivers what fell
// due at once, on the test's thread).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "link/interface.hpp"
#include "link/message.hpp"
#include "link/tx_packet.hpp"
#include "rt/clock.hpp"
#include "sdo/sdo_client.hpp"

namespace kiv::test {

using Bytes = std::vector<std::uint8_t>;

// A received frame with `cob_id` and the given bytes (zero-filled up to 8).
inline RxMessage rx_message(std::uint16_t cob_id, const Bytes& bytes) {
    RxMessage message;
    message.cob_id = cob_id;
    message.len = static_cast<std::uint8_t>(bytes.size());
    for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) {
        message.data[i] = bytes[i];
    }
    return message;
}

class SdoBus {
  public:
    struct Answer {
        RxMessage message;
        std::chrono::microseconds delay{0};
        // Broadcast before the request's own copy (as a frame that was waiting in the socket).
        bool before_request = false;
    };
    // Answers to the n-th request (0-based) taken from the queue.
    using Script = std::function<std::vector<Answer>(const TxPacket& request, std::size_t n)>;

    struct Logged {
        bool request;  // true: a packet taken from the queue; false: a frame broadcast
        std::uint16_t cob_id;
        Bytes data;
        friend bool operator==(const Logged&, const Logged&) = default;
    };

    // `consume` false: nothing ever takes packets from the queue, so it fills up. `loopback`
    // false: the requests do not come back, as on an interface whose local loopback is off.
    explicit SdoBus(Script script = {}, bool consume = true, bool loopback = true)
        : script_(std::move(script)), consume_(consume), loopback_(loopback) {
        auto queue = rt::make_queue<TxPacket>(kChannelCapacity);
        tx_.emplace(std::move(queue.first));
        queue_.emplace(std::move(queue.second));
        broadcast_.emplace(rt::make_broadcast<RxMessage>(kChannelCapacity));
        auto connection =
            std::make_shared<rt::Mutex<Connection>>(Connection{"can0", std::nullopt, {}});
        interface_.emplace(connection, *tx_, broadcast_->subscribe());
        thread_ = std::thread([this] { loop(); });
    }
    ~SdoBus() {
        stop_ = true;
        thread_.join();
    }
    SdoBus(const SdoBus&) = delete;
    SdoBus& operator=(const SdoBus&) = delete;

    // A client whose subscription starts now.
    SdoClient client(std::uint8_t node_id) { return SdoClient(interface_->clone(), node_id); }
    std::shared_ptr<rt::Mutex<SdoClient>> shared_client(std::uint8_t node_id) {
        return std::make_shared<rt::Mutex<SdoClient>>(interface_->clone(), node_id);
    }
    TxQueueSender& tx() { return *tx_; }

    // Broadcasts a frame now, as if received from the bus.
    void inject(const RxMessage& message) {
        std::lock_guard lock(mutex_);
        broadcast_locked(message);
    }
    // Broadcasts `message` every `period` from now on.
    void traffic(const RxMessage& message, std::chrono::milliseconds period) {
        std::lock_guard lock(mutex_);
        traffic_ = message;
        traffic_period_ = period;
        next_traffic_ = rt::Clock::now() + period;
    }
    // As when the transmit task has ended: later sends fail at once.
    void close_queue() {
        std::lock_guard lock(mutex_);
        queue_.reset();
    }
    // As when the receive task has ended: subscriptions report Closed.
    void close_broadcast() {
        std::lock_guard lock(mutex_);
        broadcast_.reset();
    }

    std::vector<Logged> log() {
        std::lock_guard lock(mutex_);
        return log_;
    }
    // The runtime clock's time at which each request was taken, in order.
    std::vector<rt::Clock::time_point> request_times() {
        std::lock_guard lock(mutex_);
        return request_times_;
    }
    std::vector<Bytes> requests() {
        std::vector<Bytes> out;
        for (const Logged& entry : log()) {
            if (entry.request) {
                out.push_back(entry.data);
            }
        }
        return out;
    }
    // Broadcasts the delayed answers and the traffic due by the runtime clock's present, before
    // returning (the bus's thread would, a moment later).
    void deliver_due() {
        std::lock_guard lock(mutex_);
        deliver_due_locked(rt::Clock::now());
    }
    // Blocks until `count` requests have been taken; false after `limit`.
    bool wait_requests(std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return taken_ >= count; });
    }

  private:
    void broadcast_locked(const RxMessage& message) {
        if (!broadcast_) {
            return;
        }
        log_.push_back({false, message.cob_id,
                        Bytes(message.data.begin(), message.data.begin() + message.len)});
        broadcast_->send(message);
    }

    void loop() {
        while (!stop_) {
            bool busy = false;
            {
                std::lock_guard lock(mutex_);
                const auto now = rt::Clock::now();
                if (consume_ && queue_) {
                    if (auto packet = queue_->try_recv()) {
                        busy = true;
                        take_locked(*packet, now);
                    }
                }
                deliver_due_locked(now);
            }
            if (!busy) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
    }

    void deliver_due_locked(rt::Clock::time_point now) {
        while (!pending_.empty() && pending_.begin()->first <= now) {
            broadcast_locked(pending_.begin()->second);
            pending_.erase(pending_.begin());
        }
        while (traffic_ && now >= next_traffic_) {
            broadcast_locked(*traffic_);
            next_traffic_ += traffic_period_;
        }
    }

    void take_locked(const TxPacket& packet, rt::Clock::time_point now) {
        log_.push_back({true, packet.cob_id, packet.data});
        request_times_.push_back(now);
        const std::vector<Answer> answers =
            script_ ? script_(packet, taken_) : std::vector<Answer>{};
        for (const Answer& answer : answers) {
            if (answer.before_request) {
                broadcast_locked(answer.message);
            }
        }
        if (loopback_) {
            broadcast_locked(rx_message(packet.cob_id, packet.data));
        }
        for (const Answer& answer : answers) {
            if (answer.before_request) {
                continue;
            }
            if (answer.delay.count() == 0) {
                broadcast_locked(answer.message);
            } else {
                pending_.emplace(now + answer.delay, answer.message);
            }
        }
        ++taken_;
        changed_.notify_all();
    }

    Script script_;
    const bool consume_;
    const bool loopback_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<TxQueueSender> tx_;
    std::optional<TxQueueReceiver> queue_;
    std::optional<rt::BroadcastSender<RxMessage>> broadcast_;
    std::optional<CanOpenInterface> interface_;
    std::multimap<rt::Clock::time_point, RxMessage> pending_;
    std::optional<RxMessage> traffic_;
    std::chrono::milliseconds traffic_period_{0};
    rt::Clock::time_point next_traffic_;
    std::vector<Logged> log_;
    std::vector<rt::Clock::time_point> request_times_;
    std::size_t taken_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A script answering the n-th request with answers[n] from `node_id` (none past the end or for
// an empty entry).
inline SdoBus::Script answer_in_turn(std::uint8_t node_id, std::vector<Bytes> answers,
                                     std::chrono::microseconds delay = {}) {
    return [node_id, answers = std::move(answers), delay](const TxPacket&, std::size_t n) {
        std::vector<SdoBus::Answer> out;
        if (n < answers.size() && !answers[n].empty()) {
            out.push_back(
                {rx_message(static_cast<std::uint16_t>(0x580 + node_id), answers[n]), delay});
        }
        return out;
    };
}

}  // namespace kiv::test
