#pragma once
// The 100 ms pause between two socket cycles of a link task, raced with a Ctrl-C. The connection
// monitor paces its checks with the same wait.
#include "rt/runtime.hpp"

#include <chrono>

namespace kiv {

inline constexpr std::chrono::milliseconds kRetryPause{100};

enum class RetryWaitEnd { Elapsed, CtrlC };

// A fresh 100 ms timer and a fresh Ctrl-C listener, examined from a random start; a failure to
// listen for SIGINT counts as a Ctrl-C.
asio::awaitable<RetryWaitEnd> retry_wait();

}  // namespace kiv
