// Micro-benchmarks of the hot paths under every frame: the select, the broadcast and the queue,
// the hand-off between tasks, frame classification and the SDO codec.
#include <benchmark/benchmark.h>

#include "link/message_parsed.hpp"
#include "link/receiver.hpp"
#include "link/transmitter.hpp"
#include "rt/broadcast.hpp"
#include "rt/ctrl_c.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/sleep.hpp"
#include "sdo/request.hpp"
#include "sdo/response.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Runs `body` as a task on the runtime and waits for it: the benchmark loop lives inside the
// task, so each iteration costs only what it does on the pool.
template <typename Body>
void on_runtime(Body body) {
    asio::co_spawn(kiv::rt::executor(), body(), asio::use_future).get();
}

// The shape of every task's wait: a Ctrl-C listener, the event that wins and a time limit,
// each made for the one wait.
void BM_SelectReady(benchmark::State& state) {
    auto tx = kiv::rt::make_broadcast<int>(128);
    auto rx = tx.subscribe();
    on_runtime([&]() -> asio::awaitable<void> {
        for (auto _ : state) {
            tx.send(1);
            kiv::rt::CtrlC interrupted;
            auto next = rx.next();
            kiv::rt::Sleep limit(20ms);
            benchmark::DoNotOptimize(co_await kiv::rt::select(interrupted, next, limit));
        }
    });
}
BENCHMARK(BM_SelectReady);

// Two tasks taking turns through two queues: every iteration is two waits that sleep and two
// wake-ups, the path of a frame from one task to the next.
void BM_SelectPingPong(benchmark::State& state) {
    auto [ping_tx, ping_rx] = kiv::rt::make_queue<int>(128);
    auto [pong_tx, pong_rx] = kiv::rt::make_queue<int>(128);
    auto echo = kiv::rt::spawn(
        [](kiv::rt::QueueReceiver<int> in, kiv::rt::QueueSender<int> out) -> asio::awaitable<void> {
            for (;;) {
                int value = co_await in.recv();
                if (value < 0) {
                    co_return;
                }
                out.try_send(value);
            }
        }(std::move(ping_rx), pong_tx));
    on_runtime([&]() -> asio::awaitable<void> {
        for (auto _ : state) {
            int value = 1;
            ping_tx.try_send(value);
            benchmark::DoNotOptimize(co_await pong_rx.recv());
        }
        int stop = -1;
        ping_tx.try_send(stop);
    });
}
BENCHMARK(BM_SelectPingPong)->UseRealTime();

void BM_BroadcastSendRecv(benchmark::State& state) {
    auto tx = kiv::rt::make_broadcast<kiv::RxMessage>(128);
    std::vector<kiv::rt::BroadcastReceiver<kiv::RxMessage>> subscriptions;
    for (int64_t i = 0; i < state.range(0); ++i) {
        subscriptions.push_back(tx.subscribe());
    }
    const kiv::RxMessage message{0x585, {0x43, 0, 0x10, 0, 1, 2, 3, 4}, 8};
    for (auto _ : state) {
        tx.send(message);
        for (auto& rx : subscriptions) {
            benchmark::DoNotOptimize(rx.try_recv());
        }
    }
}
BENCHMARK(BM_BroadcastSendRecv)->Arg(1)->Arg(4);

void BM_QueueSendRecv(benchmark::State& state) {
    auto [tx, rx] = kiv::rt::make_queue<kiv::TxPacket>(128);
    const std::array<std::uint8_t, 8> data{0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0};
    for (auto _ : state) {
        auto packet = kiv::TxPacket::make(0x605, data);
        tx.try_send(packet);
        benchmark::DoNotOptimize(rx.try_recv());
    }
}
BENCHMARK(BM_QueueSendRecv);

void BM_ReceivedFrame(benchmark::State& state) {
    auto tx = kiv::rt::make_broadcast<kiv::RxMessage>(128);
    auto rx = tx.subscribe();
    can_frame frame{};
    frame.can_id = 0x585;
    frame.len = 8;
    for (auto _ : state) {
        kiv::handle_received_frame(frame, tx);
        benchmark::DoNotOptimize(rx.try_recv());
    }
}
BENCHMARK(BM_ReceivedFrame);

void BM_FrameClassification(benchmark::State& state) {
    const std::array<std::uint16_t, 8> ids{0x000, 0x080, 0x185, 0x285, 0x585, 0x605, 0x705, 0x7E5};
    std::size_t i = 0;
    for (auto _ : state) {
        kiv::RxMessage message{ids[i++ % ids.size()], {}, 8};
        benchmark::DoNotOptimize(kiv::RxMessageParsed::make(message));
    }
}
BENCHMARK(BM_FrameClassification);

void BM_SdoRequestWrite(benchmark::State& state) {
    std::vector<std::uint8_t> bytes;
    for (auto _ : state) {
        bytes.clear();
        kiv::proto::sdo::SdoRequest::initiate_upload(0x1000, 0).write_options(bytes);
        benchmark::DoNotOptimize(bytes.data());
    }
}
BENCHMARK(BM_SdoRequestWrite);

void BM_SdoResponseRead(benchmark::State& state) {
    const std::array<std::uint8_t, 8> expedited{0x43, 0x00, 0x10, 0x00, 1, 2, 3, 4};
    for (auto _ : state) {
        benchmark::DoNotOptimize(kiv::proto::sdo::SdoResponse::read(expedited));
    }
}
BENCHMARK(BM_SdoResponseRead);

}  // namespace

BENCHMARK_MAIN();
