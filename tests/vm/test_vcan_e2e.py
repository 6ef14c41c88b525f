"""End-to-end checks of the Python module on a real kernel's virtual CAN interface.

Run as a plain script (pytest alone takes over 10 s to start in the emulated guest):

    KIV_TEST_VCAN=vcan0 PYTHONPATH=build/py/pypy pypy3 tests/vm/test_vcan_e2e.py

scripts/vm-tests runs it inside a virtual machine with vcan0 up and KIV_CANOPEN_SIMCAN unset, so
the library and build/sdo_node use real SocketCAN; the peers are can-utils' cansend and candump.
Each check prints one "ok:" line; the first failed assertion ends the run with exit status 1.
The guest is slow and noisy: waits are generous, and only order and contents are asserted
exactly.
"""
import asyncio
import os
import queue
import subprocess
import sys
import threading
import time
import traceback

from kiv_canopen import KivCO, NmtCmd

IFACE = os.environ.get("KIV_TEST_VCAN", "")
BUILD = os.environ.get("KIV_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SDO_NODE = os.path.join(BUILD, "sdo_node")

WAIT = 20  # seconds for anything that should take milliseconds
PROBE = (0x7AC, b"\x01")  # sent by cansend until a listener shows it is receiving
MARKER = (0x7AB, b"\xee")  # ends a sequence of frames under test


def say(line):
    # The library writes its own lines to the same output, past Python's buffer.
    print(line, flush=True)


def text_of(frame):
    """(cob, data) as cansend and candump -L write it: 123#DEADBEEF."""
    cob, data = frame
    return "%03X#%s" % (cob, data.hex().upper())


def cansend(text):
    subprocess.run(["cansend", IFACE, text], check=True, timeout=WAIT)


def run(make_awaitable):
    """Awaits what `make_awaitable()` returns on a new event loop (the module's calls need a
    running one), failing instead of hanging."""
    async def bounded():
        return await asyncio.wait_for(make_awaitable(), WAIT)
    return asyncio.run(bounded())


class Listener:
    """Frames as some peer saw them, collected by a thread, taken with a time limit. `items`
    yields raw items; `parse` turns one into a frame; `form(frame)` is a (cob, data) frame in
    the same form, for comparisons."""

    def __init__(self, items, parse, form):
        self.parse = parse
        self.form = form
        self.items = queue.Queue()
        threading.Thread(target=self._collect, args=(items,), daemon=True).start()

    def _collect(self, items):
        for item in items:
            self.items.put(item)
        self.items.put(None)

    def next(self, what, timeout=WAIT):
        try:
            item = self.items.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("nothing more within %s s while waiting for %s" % (timeout, what))
        assert item is not None, "stream ended while waiting for %s" % what
        return self.parse(item)

    def until(self, last, what, skip=()):
        """Every frame up to and including `last`, without those in `skip`."""
        seen = []
        while not seen or seen[-1] != last:
            frame = self.next(what)
            if frame not in skip:
                seen.append(frame)
        return seen


def received(kivco):
    """Every frame `kivco` receives, as (cob, data)."""
    while True:
        msg = kivco.recv_blocking()
        yield (msg.cob, msg.data)


def inbox_of(kivco):
    return Listener(received(kivco), parse=lambda frame: frame, form=lambda frame: frame)


def stop(process):
    """Ends a peer process, so that none outlives a failed check; returns its exit status."""
    if process.poll() is None:
        process.terminate()
    try:
        return process.wait(WAIT)
    except subprocess.TimeoutExpired:
        process.kill()
        return process.wait()


class Candump:
    """candump -L on the interface; its frames in cansend's text form."""

    def __init__(self):
        self.process = subprocess.Popen(["candump", "-L", IFACE], stdout=subprocess.PIPE,
                                        text=True)
        # "(1700000000.123456) vcan0 123#DEADBEEF"
        self.frames = Listener(self.process.stdout, parse=lambda line: line.split()[2],
                               form=text_of)
        try:
            wait_until_receiving(self.frames, "candump")
        except BaseException:
            stop(self.process)
            raise


def wait_until_receiving(listener, who):
    """Sends the probe until `listener` shows it, then a marker to consume the probes in flight."""
    deadline = time.monotonic() + WAIT
    probe, marker = listener.form(PROBE), listener.form(MARKER)
    while True:
        assert time.monotonic() < deadline, "%s saw no probe frame within %d s" % (who, WAIT)
        cansend(text_of(PROBE))
        try:
            first = listener.next("the probe", timeout=0.3)
            break
        except AssertionError:
            continue
    assert first == probe, "%s's first frame: %r" % (who, first)
    cansend(text_of(MARKER))
    assert listener.until(marker, "the marker", skip=[probe]) == [marker]


def check_start():
    began = time.monotonic()
    kivco = run(lambda: KivCO.start(IFACE))
    took = time.monotonic() - began
    assert type(kivco) is KivCO
    assert took >= 0.09, "start returned after %.3f s, before the link's set-up" % took
    return kivco


def check_frames_into_the_library(inbox):
    sent = ["123#DEADBEEF", "7FF#0102030405060708", "000#",
            "12345678#11",  # 29-bit identifier: dropped by the receive task
            "321#R"]  # remote frame: dropped too
    for text in sent + [text_of(MARKER)]:
        cansend(text)
    got = inbox.until(MARKER, "cansend's frames")
    assert got == [(0x123, b"\xde\xad\xbe\xef"), (0x7FF, bytes(range(1, 9))), (0x000, b""),
                   MARKER], got


def check_frames_from_the_library(kivco, inbox, candump):
    # The library saw candump's probes go by as well.
    assert inbox.until(MARKER, "candump's probes", skip=[PROBE]) == [MARKER]

    async def main():
        await kivco.send(0x123, b"")
        await kivco.send(cob_id=0x7FF, data=bytes(range(8)))
        await kivco.sync_send()
        await kivco.nmt_send(NmtCmd.ResetNode, 0)
        await kivco.nmt_send(NmtCmd.StartRemoteNode, 5)
        await kivco.send(*MARKER)
    run(main)
    expected = [(0x123, b""), (0x7FF, bytes(range(8))), (0x080, b""), (0x000, b"\x81\x00"),
                (0x000, b"\x01\x05"), MARKER]
    on_bus = candump.frames.until(text_of(MARKER), "the library's frames")
    assert on_bus == [text_of(f) for f in expected], on_bus
    # The library's receive socket sees its transmit socket's frames, as any other socket does.
    assert inbox.until(MARKER, "the library's own frames") == expected


def check_periodic_sync_and_nmt(kivco, candump):
    kivco.sync_set_period(100)
    kivco.nmt_set_period(200, NmtCmd.StartRemoteNode, 0)
    time.sleep(1.5)
    kivco.sync_set_period(None)
    kivco.nmt_set_period(200)
    time.sleep(0.5)  # what was under way when they stopped
    cansend(text_of(MARKER))
    seen = candump.frames.until(text_of(MARKER), "periodic frames")
    counts = {text: seen.count(text) for text in set(seen)}
    assert set(counts) == {"080#", "000#0100", text_of(MARKER)}, counts
    assert 4 <= counts["080#"] <= 40 and 2 <= counts["000#0100"] <= 20, counts
    time.sleep(0.5)
    cansend(text_of(MARKER))
    assert candump.frames.until(text_of(MARKER), "silence") == [text_of(MARKER)]


DEVICE_TYPE = b"\x91\x01\x0f\x00"
# The errors of a transfer that found no answer in time: in the slow guest an answer can come
# later than the client's 20 ms in all three attempts.
NO_ANSWER = ("Timeout(", "SdoRetryError(")


class SdoBus:
    """The traffic of one node as the library receives it; plays transfers one after another."""

    def __init__(self, kivco, inbox, node_id):
        self.kivco = kivco
        self.inbox = inbox
        self.request = 0x600 + node_id
        self.answer = 0x580 + node_id
        self.requests = self.answers = 0
        self.markers = 0
        self.replays = 0

    def transfer(self, make_call, expected_error=None, attempts=5):
        """The transfer's result (or, with `expected_error`, its error text), once the node has
        answered every request. A transfer that found no answer is played again, and counted;
        any other failure ends the run."""
        for attempt in range(attempts):
            try:
                result = run(make_call)
                assert expected_error is None, "succeeded instead of failing: %r" % (result,)
                return result
            except RuntimeError as e:
                if str(e) == expected_error:
                    return str(e)
                if attempt + 1 == attempts or not str(e).startswith(NO_ANSWER):
                    raise
                self.replays += 1
                say("note: transfer attempt %d found no answer (%s); again" % (attempt + 1, e))
            finally:
                self.settle()

    def settle(self):
        """Waits until the library has received an answer to every request, so that none is
        still under way when the next transfer starts: a marker sent now follows every request
        queued before it."""
        self.markers += 1
        marker = (MARKER[0], bytes([self.markers % 256, self.request % 256]))
        run(lambda: self.kivco.send(*marker))
        marked = False
        while not marked or self.answers < self.requests:
            cob, data = self.inbox.next("the node's answers (%d of %d)" % (self.answers,
                                                                          self.requests))
            marked = marked or (cob, data) == marker
            self.requests += cob == self.request
            self.answers += cob == self.answer


def start_sdo_node(node_id, *options):
    """build/sdo_node on the interface, once it says it is ready."""
    env = {k: v for k, v in os.environ.items() if k != "KIV_CANOPEN_SIMCAN"}
    process = subprocess.Popen([SDO_NODE] + list(options) + [IFACE, str(node_id)], env=env,
                               stdout=subprocess.PIPE, text=True)
    try:
        output = Listener(process.stdout, parse=str.strip, form=None)
        ready = output.next("sdo_node to start")
        assert ready == "sdo_node: node %d ready on %s" % (node_id, IFACE), ready
    except BaseException:
        stop(process)
        raise
    return process


def stop_node(node):
    status = stop(node)
    assert status == 0, "sdo_node exited with %d on SIGTERM" % status


ABORT = 'SdoWrongAnswer("{}: SdoResponse {{ cmd: Flags(S_4), resp: Abort(AbortResponse ' \
        '{{ index: {}, subindex: 0, reason: {} }}) }}")'


def check_sdo(kivco, inbox, candump):
    node = start_sdo_node(5)
    bus = SdoBus(kivco, inbox, 5)
    try:
        assert bus.transfer(lambda: kivco.sdo_upload(5, 0x1000, 0)) == DEVICE_TYPE
        # The expedited upload's request and answer as they crossed the bus.
        on_bus = set()
        while "585#4300100091010F00" not in on_bus:
            on_bus.add(candump.frames.next("the SDO answer on the bus"))
        assert "605#4000100000000000" in on_bus, on_bus
        assert bus.transfer(lambda: kivco.sdo_upload(5, 0x1008, 0)) == b"kiv sdo_node"
        assert bus.transfer(lambda: kivco.sdo_upload(node_id=5, index=0x1018, subindex=4)) == \
            (1005).to_bytes(4, "little")
        for value in (b"\x01\x02", b"segmented value"):
            assert bus.transfer(lambda: kivco.sdo_download(5, 0x2000, 0, value)) is None
            assert bus.transfer(lambda: kivco.sdo_upload(5, 0x2000, 0)) == value
        missing = ABORT.format("initiate_upload expected InitiateUpload but", 4097,
                               "ObjectDoesNotExistInObjectDictionary")
        assert bus.transfer(lambda: kivco.sdo_upload(5, 0x1001, 0), missing) == missing
        read_only = ABORT.format("initiate_download_expedited: expected InitiateDownload but",
                                 4096, "AttemptToWriteReadOnlyObject")
        assert bus.transfer(lambda: kivco.sdo_download(5, 0x1000, 0, b"\x01"),
                            read_only) == read_only
    finally:
        stop_node(node)
    return bus.replays


def le32(value):
    return value.to_bytes(4, "little")


def check_sdo_late_answers(kivco, inbox):
    """Every answer comes later than the client's 20 ms: each request goes out twice, the
    first answer answers the second request, and the second answer arrives before the next
    transfer starts, which must not take it for its own."""
    node = start_sdo_node(6, "--delay", "30")
    bus = SdoBus(kivco, inbox, 6)
    transfers = [
        (lambda: kivco.sdo_upload(6, 0x1000, 0), DEVICE_TYPE),
        (lambda: kivco.sdo_download(6, 0x2000, 0, b"\x01"), None),
        (lambda: kivco.sdo_upload(6, 0x2000, 0), b"\x01"),
        (lambda: kivco.sdo_upload(6, 0x1018, 4), le32(1006)),
        (lambda: kivco.sdo_download(6, 0x2000, 0, b"\x01\x02\x03\x04"), None),
        (lambda: kivco.sdo_upload(6, 0x2000, 0), b"\x01\x02\x03\x04"),
        (lambda: kivco.sdo_upload(6, 0x1018, 1), le32(0xABC)),
        (lambda: kivco.sdo_upload(6, 0x1000, 0), DEVICE_TYPE),
        (lambda: kivco.sdo_download(6, 0x2000, 0, b"\xaa\xbb"), None),
        (lambda: kivco.sdo_upload(6, 0x2000, 0), b"\xaa\xbb"),
    ]
    try:
        for number, (call, expected) in enumerate(transfers):
            got = bus.transfer(call)
            assert got == expected, "transfer %d: %r instead of %r" % (number, got, expected)
    finally:
        stop_node(node)
    return bus.replays


def main():
    assert IFACE, "KIV_TEST_VCAN must name the virtual CAN interface to test on"
    assert "KIV_CANOPEN_SIMCAN" not in os.environ, "KIV_CANOPEN_SIMCAN must be unset"
    began = time.monotonic()
    kivco = check_start()
    inbox = inbox_of(kivco)
    wait_until_receiving(inbox, "the library")
    say("ok: start on %s; the library receives" % IFACE)
    check_frames_into_the_library(inbox)
    say("ok: cansend -> library: classic data frames in order, 29-bit and remote frames dropped")
    candump = Candump()
    try:
        check_frames_from_the_library(kivco, inbox, candump)
        say("ok: library -> candump and back to the library: send, sync_send, nmt_send")
        check_periodic_sync_and_nmt(kivco, candump)
        say("ok: periodic SYNC and NMT start and stop")
        replays = check_sdo(kivco, inbox, candump)
        say("ok: SDO uploads and downloads with sdo_node, expedited, segmented and aborted "
            "(%d played again after no answer)" % replays)
        replays = check_sdo_late_answers(kivco, inbox)
        say("ok: ten SDO transfers in a row with sdo_node --delay 30, each answered late "
            "(%d played again after no answer)" % replays)
    finally:
        stop(candump.process)
    say("Python end-to-end checks on %s passed in %.1f s" % (IFACE, time.monotonic() - began))


if __name__ == "__main__":
    try:
        main()
    except Exception:
        traceback.print_exc(file=sys.stdout)  # before the verdict line, in order
        say("Python end-to-end checks on %s FAILED" % IFACE)
        sys.exit(1)
