#pragma once
// First of several events: each look examines the events starting from one chosen at random,
// then in their cyclic order; the first ready one wins and is taken. The others are only
// polled, so a losing branch never takes a packet, permit or message.
#include "rt/event.hpp"

#include <array>
#include <cstddef>
#include <span>

namespace kiv::rt {

// Returns the index of the winning event in `events`, which also says so itself (won()).
asio::awaitable<std::size_t> select_among(std::span<Event* const> events);

template <typename... Events>
asio::awaitable<std::size_t> select(Events&... events) {
    std::array<Event*, sizeof...(Events)> all{&events...};
    co_return co_await select_among(all);
}

// Waits for one event alone.
inline asio::awaitable<void> wait_for(Event& event) {
    co_await select(event);
}

}  // namespace kiv::rt
