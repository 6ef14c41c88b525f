#pragma once
// Asynchronous mutex guarding a value. Waiters are served first come, first served; a waiter
// that is cancelled leaves the line, and one cancelled after being handed the lock passes it on,
// so the lock is released on every exit path.
#include "rt/waker.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kiv::rt {

class MutexCore {
  public:
    asio::awaitable<void> lock();
    bool try_lock();
    void unlock();

  private:
    struct Waiter {
        std::shared_ptr<Waker> waker = Waker::create();
        bool granted = false;  // set by unlock(): the lock now belongs to this waiter
    };

    bool take_or_queue(const std::shared_ptr<Waiter>& waiter);
    void leave_line(const std::shared_ptr<Waiter>& waiter);

    std::mutex mutex_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

template <typename T>
class Mutex {
  public:
    template <typename... Args>
    explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

    class Guard {
      public:
        explicit Guard(Mutex* owner) : owner_(owner) {}
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_) {
                owner_->core_.unlock();
            }
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

      private:
        Mutex* owner_;
    };

    asio::awaitable<Guard> lock() {
        co_await core_.lock();
        co_return Guard(this);
    }
    std::optional<Guard> try_lock() {
        if (!core_.try_lock()) {
            return std::nullopt;
        }
        return Guard(this);
    }

  private:
    MutexCore core_;
    T value_;
};

}  // namespace kiv::rt
