#pragma once
// The set of wakers armed on one channel, for the primitives' shared states (always used under
// the owner's lock).
#include "rt/waker.hpp"

#include <algorithm>
#include <memory>
#include <vector>

namespace kiv::rt {

class WakerList {
  public:
    void add(const std::shared_ptr<Waker>& waker) { wakers_.push_back(waker); }
    void remove(const std::shared_ptr<Waker>& waker) {
        auto it = std::find(wakers_.begin(), wakers_.end(), waker);
        if (it != wakers_.end()) {
            *it = std::move(wakers_.back());
            wakers_.pop_back();
        }
    }
    // Wakes every armed waker. Waker::wake takes only the waker's own lock, so calling it under
    // the channel's lock cannot deadlock.
    void wake_all() const {
        for (const auto& w : wakers_) {
            w->wake();
        }
    }

  private:
    std::vector<std::shared_ptr<Waker>> wakers_;
};

}  // namespace kiv::rt
