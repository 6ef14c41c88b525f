#include "rt/runtime.hpp"
#include "support/rt.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kiv::rt {
namespace {

using namespace std::chrono_literals;
using test::SteadyClock;

// Posts one handler per worker, each of which waits for all the others: they complete only
// when every worker is running handlers, back from whatever it did before.
bool all_workers_run_handlers() {
    const std::size_t workers = worker_count();
    auto arrived = std::make_shared<std::atomic<std::size_t>>(0);
    std::vector<std::future<bool>> met;
    for (std::size_t i = 0; i < workers; ++i) {
        auto meeting = std::make_shared<std::promise<bool>>();
        met.push_back(meeting->get_future());
        asio::post(executor(), [arrived, meeting, workers] {
            arrived->fetch_add(1);
            const auto deadline = SteadyClock::now() + 5s;
            while (arrived->load() < workers && SteadyClock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
            meeting->set_value(arrived->load() == workers);
        });
    }
    bool all = true;
    for (auto& m : met) {
        all = test::ready_within(m, 10s) && m.get() && all;
    }
    return all;
}

// One handler more than there are workers throws: each failure is one line on stderr, and
// every worker runs on.
TEST(RtRuntime, AnExceptionEscapingAHandlerIsReportedAndTheWorkersRunOn) {
    ASSERT_TRUE(all_workers_run_handlers());  // the pool is up before stderr is captured
    const std::size_t failing = worker_count() + 1;
    testing::internal::CaptureStderr();
    auto started = std::make_shared<std::atomic<std::size_t>>(0);
    for (std::size_t i = 0; i < failing; ++i) {
        asio::post(executor(), [started] {
            started->fetch_add(1);
            throw std::runtime_error("handler failed");
        });
    }
    const auto deadline = SteadyClock::now() + 5s;
    while (started->load() < failing && SteadyClock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(all_workers_run_handlers());

    std::string expected;
    for (std::size_t i = 0; i < failing; ++i) {
        expected += "kiv_canopen: a completion handler failed: handler failed\n";
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
}

}  // namespace
}  // namespace kiv::rt
