#pragma once
// The one wake-up primitive under every other primitive: a flag that any thread may set, and
// a single asynchronous wait for it. A wake given before the wait is kept (at most one), so no
// wake is ever lost between a check and the wait that follows it.
#include "rt/runtime.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <system_error>

namespace kiv::rt {

class Waker : public std::enable_shared_from_this<Waker> {
  public:
    static std::shared_ptr<Waker> create() { return std::shared_ptr<Waker>(new Waker()); }

    // Thread-safe; never blocks beyond a short lock. Not async-signal-safe.
    void wake();

    // Completes once a wake has been given since the previous wait completed, and consumes it.
    // Honours cancellation: a cancelled wait throws asio's operation_aborted system_error.
    asio::awaitable<void> wait();

    template <typename Token>
    auto async_wait(Token&& token) {
        return asio::async_initiate<Token, void(std::error_code)>(
            [self = shared_from_this()](auto handler) { self->start_wait(std::move(handler)); },
            token);
    }

  private:
    struct Pending {
        virtual ~Pending() = default;
        virtual void complete(std::error_code error) = 0;
    };

    template <typename Handler>
    struct PendingHandler final : Pending {
        explicit PendingHandler(Handler h) : handler(std::move(h)) {}
        void complete(std::error_code error) override {
            auto ex = asio::get_associated_executor(handler, executor());
            asio::post(ex, [h = std::move(handler), error]() mutable { h(error); });
        }
        Handler handler;
    };

    Waker() = default;

    template <typename Handler>
    void start_wait(Handler handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(mutex_);
        if (woken_) {
            woken_ = false;
            lock.unlock();
            PendingHandler<Handler>(std::move(handler)).complete({});
            return;
        }
        if (slot.is_connected()) {
            slot.assign([weak = weak_from_this()](asio::cancellation_type) {
                if (auto self = weak.lock()) {
                    self->cancel();
                }
            });
        }
        pending_ = std::make_unique<PendingHandler<Handler>>(std::move(handler));
    }

    void cancel();

    std::mutex mutex_;
    bool woken_ = false;
    std::unique_ptr<Pending> pending_;
};

}  // namespace kiv::rt
