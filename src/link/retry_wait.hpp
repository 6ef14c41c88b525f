#pragma once
// The 100 ms pause between two socket cycles of a link task, raced with a Ctrl-C. The connection
// monitor paces its retries with the same wait, and its state checks with the same wait made on
// a thread of the blocking pool.
#include "rt/runtime.hpp"

#include <chrono>

namespace kiv {

inline constexpr std::chrono::milliseconds kRetryPause{100};

enum class RetryWaitEnd { Elapsed, CtrlC };

// A fresh 100 ms timer and a fresh Ctrl-C listener, examined from a random start; a failure to
// listen for SIGINT counts as a Ctrl-C.
asio::awaitable<RetryWaitEnd> retry_wait();

// The same wait, blocking the calling thread: for a thread of the blocking pool only. When the
// pause is over and a Ctrl-C has come too, one of the two is chosen at random, as the
// asynchronous wait's select would.
RetryWaitEnd retry_wait_blocking();

}  // namespace kiv
