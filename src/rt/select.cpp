#include "rt/select.hpp"

#include "rt/runtime.hpp"

#include <optional>

namespace kiv::rt {

struct Winner {
    static void set(Event& event, bool won) { event.won_ = won; }
};

namespace {

std::size_t winner(std::span<Event* const> events, std::size_t index) {
    Winner::set(*events[index], true);
    return index;
}

std::optional<std::size_t> poll_once(std::span<Event* const> events) {
    for (std::size_t index = 0; index < events.size(); ++index) {
        if (events[index]->taken() && events[index]->poll()) {
            return winner(events, index);
        }
    }
    const std::size_t start = random_below(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        const std::size_t index = (start + i) % events.size();
        if (events[index]->poll()) {
            return winner(events, index);
        }
    }
    return std::nullopt;
}

// Keeps the events armed for the lifetime of one wait, including its cancellation.
class Armed {
  public:
    Armed(std::span<Event* const> events, const std::shared_ptr<Waker>& waker)
        : events_(events), waker_(waker) {
        for (Event* e : events_) {
            e->arm(waker_);
        }
    }
    ~Armed() {
        for (Event* e : events_) {
            e->disarm();
        }
    }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;

    void rearm() {
        for (Event* e : events_) {
            e->rearm(waker_);
        }
    }

  private:
    std::span<Event* const> events_;
    const std::shared_ptr<Waker>& waker_;
};

}  // namespace

asio::awaitable<std::size_t> select_among(std::span<Event* const> events) {
    for (Event* e : events) {
        Winner::set(*e, false);
    }
    if (auto ready = poll_once(events)) {
        co_return *ready;
    }
    auto waker = Waker::create();
    // Armed once for the whole wait: re-registering every source on every look costs locks,
    // timer and reactor operations for nothing. A source whose wake-up is one-shot (a
    // readiness wait) renews it itself, only when the look after a wake found nothing (most
    // wakes end the select, and a renewed wait would only be cancelled). Polling after arming
    // sees whatever became ready before the arm; whatever becomes ready later wakes us.
    Armed armed(events, waker);
    for (;;) {
        if (auto ready = poll_once(events)) {
            co_return *ready;
        }
        co_await waker->wait();
        if (auto ready = poll_once(events)) {
            co_return *ready;
        }
        armed.rearm();
    }
}

}  // namespace kiv::rt
