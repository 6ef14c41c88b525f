"""start, send, recv_blocking, the NMT and SYNC methods and the bridge, on a simulated network."""
import asyncio
import os
import tempfile
import threading
import time

import pytest

from kiv_canopen import KivCO, NmtCmd
from conftest import (Probe, frame, frames_until_marker, recv, remove_network, run, simcan,
                      start_kivco, started, take_loop_exceptions)


def test_start_waits_and_never_fails_for_a_name(simnet):
    async def main():
        for name in ("can0", "nosuchcan"):
            began = time.monotonic()
            kivco = await KivCO.start(name)
            assert type(kivco) is KivCO
            assert time.monotonic() - began >= 0.09
        assert type(await KivCO.start("can0", 0)) is KivCO
    run(main())


def test_frames_out_and_back(simnet):
    async def main():
        kivco = await started()
        await kivco.send(0x123, b"")
        await kivco.send(0x7FF, bytes(range(8)))
        await kivco.nmt_send(NmtCmd.ResetNode, 0)
        await kivco.nmt_send(NmtCmd.StartRemoteNode, 200)
        await kivco.sync_send()
        assert await kivco.send(cob_id=0x10, data=b"\x01") is None
        return await frames_until_marker(kivco)
    assert run(main()) == [(0x123, b""), (0x7FF, bytes(range(8))), (0x000, b"\x81\x00"),
                           (0x000, b"\x01\xc8"), (0x080, b""), (0x010, b"\x01")]


def test_msg_class(simnet):
    kivco = start_kivco()
    simcan(simnet, "send", "can0", "7FF#0102030405060708")
    msg = recv(kivco)
    Msg = type(msg)
    assert (Msg.__module__, Msg.__name__, Msg.__doc__) == (
        "builtins", "Msg", "Represents a received CAN message")
    assert Msg.data.__doc__ == "Get the data payload of the message"
    assert Msg.cob.__doc__ == "Get the COB-ID of the message"
    assert msg.cob == 2047 and msg.data == bytes(range(1, 9)) and msg.data == msg.data
    for args in [(), (1, b"")]:
        with pytest.raises(TypeError) as e:
            Msg(*args)
        assert str(e.value) == "No constructor defined for Msg"
    with pytest.raises(TypeError):
        type("Sub", (Msg,), {})
    for name in ("cob", "data", "other"):
        with pytest.raises(AttributeError):
            setattr(msg, name, 5)
        with pytest.raises(AttributeError):
            delattr(msg, name)


def test_two_links_on_one_interface_both_receive(simnet):
    first, second = start_kivco(), start_kivco()
    simcan(simnet, "send", "can0", "321#AA")
    assert frame(recv(first)) == frame(recv(second)) == (0x321, b"\xaa")


def test_each_link_stays_on_the_network_it_started_on(simnet, monkeypatch):
    other, empty = (tempfile.mkdtemp(prefix="kivpy", dir="/tmp") for _ in range(2))
    try:
        simcan(other, "add", "can0")
        first = start_kivco()
        monkeypatch.setenv("KIV_CANOPEN_SIMCAN", other)
        second = start_kivco()
        # A network without can0: a link that read the variable again would lose its interface.
        monkeypatch.setenv("KIV_CANOPEN_SIMCAN", empty)
        time.sleep(0.5)  # state checks and socket cycles of both links meanwhile
        simcan(simnet, "send", "can0", "101#01")
        simcan(other, "send", "can0", "102#02")
        assert frame(recv(first)) == (0x101, b"\x01")
        assert frame(recv(second)) == (0x102, b"\x02")

        async def sent_and_back(kivco, cob):
            await kivco.send(cob, b"")
            return await frames_until_marker(kivco)
        assert run(sent_and_back(first, 0x201)) == [(0x201, b"")]
        assert run(sent_and_back(second, 0x202)) == [(0x202, b"")]
    finally:
        remove_network(other)
        remove_network(empty)


def test_never_awaited_send_still_queues(simnet):
    async def main():
        kivco = await started()
        kivco.send(0x55, b"\x05")  # dropped at once, never awaited
        await asyncio.sleep(0.1)
        return await frames_until_marker(kivco)
    assert run(main()) == [(0x55, b"\x05")]


def test_sends_complete_on_the_loop_in_the_order_awaited(simnet):
    async def main():
        kivco = await started()
        for i in range(50):
            future = kivco.send(0x60, bytes([i]))
            assert not future.done()  # completed by the loop, never inside the call
            assert await future is None
        return await frames_until_marker(kivco)
    assert run(main()) == [(0x60, bytes([i])) for i in range(50)]


def test_lagged_then_oldest_kept(simnet):
    async def main():
        kivco = await started()
        for i in range(200):
            await kivco.send(0x100, i.to_bytes(2, "little"))
        await asyncio.sleep(0.2)
        return kivco
    kivco = run(main())
    with pytest.raises(BaseException) as e:
        recv(kivco)
    assert type(e.value).__name__ == "PanicException"
    assert str(e.value) == "called `Result::unwrap()` on an `Err` value: Lagged(72)"
    assert frame(recv(kivco)) == (0x100, (72).to_bytes(2, "little"))


def test_queue_full_aborts_the_task():
    # No interface: the transmit task never opens a socket, so the queue fills at 128.
    async def main():
        kivco = await started("nosuchcan")
        for i in range(128):
            await kivco.send(0x100, b"")
        failures = []
        for call in (lambda: kivco.send(0x100, b""), kivco.sync_send,
                     lambda: kivco.nmt_send(NmtCmd.ResetNode, 1)):
            with pytest.raises(Exception) as e:
                await call()
            failures.append(e.value)
        return failures
    send, sync, nmt = run(main())
    assert type(send).__name__ == "TaskAborted" and not isinstance(send, RuntimeError)
    assert str(send) == 'task aborted: called `Result::unwrap()` on an `Err` value: "Timeout(..)"'
    for e in (sync, nmt):
        assert str(e) == "task aborted: called `Result::unwrap()` on an `Err` value: TxPackerTimeout"


def count_frames(kivco, seconds):
    """Frames seen during `seconds`, as (cob, data) -> count."""
    async def main():
        await asyncio.sleep(seconds)
        return await frames_until_marker(kivco)
    seen = {}
    for f in run(main()):
        seen[f] = seen.get(f, 0) + 1
    return seen


def test_periodic_sync_and_nmt(simnet):
    kivco = start_kivco()
    assert kivco.sync_set_period(50) is None
    assert kivco.nmt_set_period(100, NmtCmd.StartRemoteNode) is None
    seen = count_frames(kivco, 0.6)
    assert 4 <= seen.get((0x080, b""), 0) <= 20
    assert 2 <= seen.get((0x000, b"\x01\x00"), 0) <= 10
    kivco.sync_set_period(None)
    kivco.nmt_set_period(100, node_id=5)
    count_frames(kivco, 0.15)  # what was under way when the change came
    seen = count_frames(kivco, 0.4)
    assert seen == {}
    kivco.nmt_set_period(period_ms=60, cmd=NmtCmd.ResetNode, node_id=7)
    kivco.sync_set_period()
    seen = count_frames(kivco, 0.4)
    assert set(seen) == {(0x000, b"\x81\x07")}
    kivco.nmt_set_period(0)


def test_setters_work_without_a_link():
    kivco = start_kivco("nosuchcan")
    for call in (lambda: kivco.sync_set_period(0), lambda: kivco.sync_set_period(2 ** 64 - 1),
                 lambda: kivco.nmt_set_period(2 ** 64 - 1, NmtCmd.ResetNode),
                 lambda: kivco.nmt_set_period(0), lambda: kivco.sync_set_period()):
        assert call() is None


def test_recv_in_a_thread_while_the_loop_awaits(simnet):
    kivco = start_kivco()
    received = []
    errors = []
    filler = (0x1FF, b"")  # frees a probe that took the subscription before the thread did

    def receive():
        try:
            while len(received) < 50:
                try:
                    got = frame(kivco.recv_blocking())
                except RuntimeError as e:
                    if str(e) != "Already borrowed":  # a probe holds it for a moment
                        raise
                    time.sleep(0.001)
                    continue
                if got != filler:
                    received.append(got)
        except BaseException as e:
            errors.append(e)

    thread = threading.Thread(target=receive, daemon=True)
    thread.start()
    # Until the thread waits in recv_blocking, a probe takes the subscription and waits itself.
    deadline = time.monotonic() + 10
    while True:
        probe = Probe(kivco.recv_blocking)
        if probe.finished(0.05):
            break
        run(kivco.send(*filler))
        assert probe.finished(5) and time.monotonic() < deadline, "the thread never waited"
    assert isinstance(probe.error, RuntimeError) and str(probe.error) == "Already borrowed"

    async def main():
        for i in range(50):
            await kivco.send(0x200, bytes([i]))  # served while the thread waits
    run(main())
    thread.join(10)
    assert not thread.is_alive() and not errors
    assert received == [(0x200, bytes([i])) for i in range(50)]


def test_cancelled_start_delivers_nothing_and_leaves_the_link(simnet):
    async def main():
        task = asyncio.ensure_future(KivCO.start("can0"))
        await asyncio.sleep(0.03)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await asyncio.sleep(0.3)
    run(main())
    # The receive task still holds its socket on the network.
    endpoints = [e for e in os.listdir(os.path.join(simnet, "can0"))
                 if e.startswith("ep-%d-" % os.getpid())]
    assert endpoints


def test_a_future_completed_by_its_caller_holds_up_no_other_result(simnet):
    async def main():
        kivco = await started()
        taken = kivco.send(0x100, b"\x01")
        taken.set_result("the caller's")
        others = [kivco.send(0x100, bytes([i])) for i in range(20)]
        assert await asyncio.gather(*others) == [None] * 20
        deadline = time.monotonic() + 10
        while not reported and time.monotonic() < deadline:
            reported.extend(take_loop_exceptions())
            await asyncio.sleep(0.01)
        return taken.result()
    reported = []
    assert run(main()) == "the caller's"
    [context] = reported
    assert isinstance(context["exception"], asyncio.InvalidStateError)


def test_delivery_to_a_closed_loop_is_reported(simnet, capfd):
    kivco = start_kivco()
    loop = asyncio.new_event_loop()

    async def make():
        return kivco.sdo_upload(2, 0x1000, 0)  # nobody answers: fails after about 60 ms
    loop.run_until_complete(make())
    loop.close()
    # The library looks for results held by a closed loop about once a second.
    printed = ""
    deadline = time.monotonic() + 10
    while "Event loop is closed" not in printed and time.monotonic() < deadline:
        time.sleep(0.1)
        printed += capfd.readouterr().err
    assert printed.count("could not deliver a result to its event loop") == 1, printed
