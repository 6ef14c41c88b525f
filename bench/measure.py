"""One measurement of the benchmark table per call; prints one JSON object on stdout.

    measure.py WHAT IFACE [COUNT]

WHAT is one of the library's runs (kiv-upload, kiv-segmented, kiv-gather8, kiv-send,
kiv-burst, kiv-gather-sends, kiv-nodes40, kiv-nodes126, kiv-recv, kiv-recv-paced, kiv-idle,
kiv-rss), python-can's (pycan-exchange, pycan-send, pycan-recv, pycan-recv-paced), or
asyncio-exchange: the same request and answer as the upload run, awaited on an asyncio loop
reading a socket of the bus itself (a raw CAN socket, or a simulated network's endpoint: what
asyncio costs without the library, either interpreter). The library's runs import kiv_canopen
from PYTHONPATH; python-can's need the `can` package (Debian's python3-can, CPython). The native
fixtures come from $KIV_BUILD/can_bench; the responder must already be running on IFACE for the
upload runs. kiv-nodes40 and kiv-nodes126 start that many sdo_node processes ($KIV_BUILD/sdo_node,
nodes 2 up) on IFACE themselves: give them an interface where nothing else answers. Works on
SocketCAN and, with KIV_CANOPEN_SIMCAN set, on the simulated network (python-can's runs only on
SocketCAN: python-can knows nothing of it).
"""
import asyncio
import gc
import json
import os
import resource
import subprocess
import sys
import time

BUILD = os.environ.get("KIV_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
CAN_BENCH = os.path.join(BUILD, "can_bench")
SDO_NODE = os.path.join(BUILD, "sdo_node")
SIMCAN = os.environ.get("KIV_CANOPEN_SIMCAN")

NODE = 5
EXPEDITED = (0x1000, 0)
SEGMENTED = (0x2000, 0)  # 1 KiB at the responder
COB = 0x1A0  # the burst's frames; COB + 1 ends a burst
BURST = 20000
# PyPy compiles a hot loop only after many rounds, and in an emulated guest the compiling itself
# takes seconds: in an upload loop there its compiler was still busy 10-15 s in, at twice the
# steady CPU per upload. Figures taken before that measure the compiler. So every timed loop
# first runs untimed for at least this long (KIV_BENCH_WARMUP, seconds; a quick run sets 0).
DEFAULT_WARMUP = "20" if sys.implementation.name == "pypy" else "5"
WARMUP_SECONDS = float(os.environ.get("KIV_BENCH_WARMUP", DEFAULT_WARMUP))


def usage_now():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime, u.ru_nvcsw + u.ru_nivcsw


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def percentile(sorted_values, p):
    return sorted_values[int(p * (len(sorted_values) - 1) + 0.5)]


def warming(minimum):
    """Counts the untimed rounds: true while fewer than `minimum` ran or the time is not up."""
    started = time.monotonic()
    done = 0
    while done < minimum or time.monotonic() - started < WARMUP_SECONDS:
        yield done
        done += 1


def timing_figures(samples_us, cpu_s, switches, count):
    samples_us.sort()
    return {
        "median_us": round(percentile(samples_us, 0.5), 1),
        "p99_us": round(percentile(samples_us, 0.99), 1),
        "max_us": round(samples_us[-1], 1),
        "cpu_us_per_op": round(cpu_s * 1e6 / count, 1),
        "switches_per_op": round(switches / count, 2),
    }


class Measured:
    """CPU seconds and context switches of the whole process (every thread) over a block."""

    def __enter__(self):
        self.cpu, self.switches = usage_now()
        self.start = time.perf_counter()
        return self

    def __exit__(self, *exc):
        cpu, switches = usage_now()
        self.seconds = time.perf_counter() - self.start
        self.cpu = cpu - self.cpu
        self.switches = switches - self.switches


def start_helper(*args):
    """Starts a can_bench fixture and waits for its "ready" line."""
    process = subprocess.Popen([CAN_BENCH] + [str(a) for a in args],
                               stdout=subprocess.PIPE, text=True)
    if args[0] in ("responder", "count"):
        line = process.stdout.readline()
        if "ready" not in line:
            raise RuntimeError("can_bench %s did not start" % args[0])
    return process


def helper_result(process, timeout=120):
    out, _ = process.communicate(timeout=timeout)
    return json.loads(out.strip().splitlines()[-1])


# ---- receiving a burst from the C sender ---------------------------------------------------

PACED_RATE = 2000  # frames/s: python-can under CPython takes them all in the guest


def count_burst(iface, receive, count, rate=0, cob=COB):
    """Counts the frames of one burst of the C sender (`rate` frames/s, 0: full speed) through
    receive(), which returns a frame's COB-ID, None when nothing came for long, or "lagged" for a
    report of frames lost. The burst ends at its marker frame, on cob + 1."""
    sender = start_helper("burst", iface, count, cob, rate)
    received = lagged = 0
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        got = receive()
        if got == "lagged":
            lagged += 1
        elif got is None or got == cob + 1:
            break
        elif got == cob:
            received += 1
    sent = helper_result(sender)
    return {"sender_rate": sent["rate"], "received": received, "lost": count - received,
            "lagged_reports": lagged}


def paced_burst(iface, receive, count):
    """count_burst at PACED_RATE, after an untimed burst at that rate on other COB-IDs (whose
    late end markers the measured burst ignores)."""
    if WARMUP_SECONDS > 0:
        count_burst(iface, receive, int(PACED_RATE * WARMUP_SECONDS), PACED_RATE, COB + 2)
    return count_burst(iface, receive, count, PACED_RATE)


# ---- the library ----------------------------------------------------------------------------

async def kivco(iface):
    from kiv_canopen import KivCO
    co = await KivCO.start(iface)
    # The link opens its sockets after start returns: frames sent before are not received.
    await asyncio.sleep(0.5)
    return co


async def upload(co, node, entry):
    """False when the upload failed (a time-out on a loaded machine): counted, not fatal."""
    try:
        await co.sdo_upload(node, *entry)
        return True
    except RuntimeError:
        return False


async def timed_rounds(round_, count, warmup):
    """Awaits round_() untimed while warming(warmup), then `count` times timed. round_() returns
    how many of its operations failed. The timing figures, and the failures of the timed rounds."""
    for _ in warming(warmup):
        await round_()
    samples = []
    failed = 0
    with Measured() as m:
        for _ in range(count):
            start = time.perf_counter()
            failed += await round_()
            samples.append((time.perf_counter() - start) * 1e6)
    return timing_figures(samples, m.cpu, m.switches, count), failed


async def timed_uploads(co, entry, count, warmup):
    async def round_():
        return not await upload(co, NODE, entry)

    figures, failed = await timed_rounds(round_, count, warmup)
    return dict(figures, failed=failed, count=count)


async def kiv_upload(iface, count):
    co = await kivco(iface)
    return await timed_uploads(co, EXPEDITED, count, max(count // 5, 50))


async def kiv_segmented(iface, count):
    co = await kivco(iface)
    return await timed_uploads(co, SEGMENTED, count, max(count // 5, 5))


async def kiv_gather8(iface, count):
    co = await kivco(iface)
    nodes = range(2, 10)

    async def round_():
        done = await asyncio.gather(*(upload(co, n, EXPEDITED) for n in nodes))
        return done.count(False)

    figures, failed = await timed_rounds(round_, count, max(count // 5, 5))
    return dict(figures, failed=failed)


async def send(co, data):
    """False when the send failed (no room in the transmit queue in time: on the simulated
    network a receiver that does not keep up holds the bus): counted, not fatal."""
    try:
        await co.send(COB, data)
        return True
    except Exception:  # TaskAborted
        return False


async def kiv_send(iface, count):
    co = await kivco(iface)
    data = b"\x01\x02\x03\x04"
    for _ in warming(max(count // 5, 100)):
        await send(co, data)
    failed = 0
    with Measured() as m:
        for _ in range(count):
            failed += not await send(co, data)
    return {"rate": round(count / m.seconds), "cpu_us_per_op": round(m.cpu * 1e6 / count, 1),
            "switches_per_op": round(m.switches / count, 2), "failed": failed}


async def kiv_burst(iface, count):
    co = await kivco(iface)
    counter = start_helper("count", iface, COB, count, 1000)
    start = time.monotonic()
    sends = [co.send(COB, i.to_bytes(4, "little")) for i in range(count)]
    called = time.monotonic()
    outcomes = await asyncio.gather(*sends, return_exceptions=True)
    failed = sum(1 for o in outcomes if isinstance(o, BaseException))
    seen = helper_result(counter)
    span = (seen["last"] - start) if seen["count"] else float("nan")
    return {"rate": round(seen["count"] / span) if seen["count"] else 0,
            "on_bus": seen["count"], "failed": failed, "passed": count - failed,
            "issue_s": round(called - start, 4),
            "calls_per_s": round(count / (called - start))}


GATHERED_SENDS = 1000


async def kiv_gather_sends(iface, rounds):
    """Rounds of 1,000 sends gathered at once (each round awaited, then the bus left to drain):
    how many of them failed."""
    co = await kivco(iface)
    failed = 0
    samples = []
    for i in range(1 + rounds):  # the first round warms up
        start = time.perf_counter()
        outcomes = await asyncio.gather(
            *(co.send(COB, n.to_bytes(4, "little")) for n in range(GATHERED_SENDS)),
            return_exceptions=True)
        if i:
            samples.append((time.perf_counter() - start) * 1e6)
            failed += sum(1 for o in outcomes if isinstance(o, BaseException))
        await asyncio.sleep(0.2)
    samples.sort()
    return {"failed": failed, "sends": rounds * GATHERED_SENDS,
            "median_us": round(percentile(samples, 0.5), 1)}


def start_nodes(iface, nodes):
    """One sdo_node process per node id, each ready on the bus."""
    processes = []
    try:
        for node in nodes:
            processes.append(subprocess.Popen([SDO_NODE, iface, str(node)],
                                              stdout=subprocess.PIPE, text=True))
        for process in processes:
            if "ready" not in process.stdout.readline():
                raise RuntimeError("an sdo_node did not start")
    except BaseException:
        stop_nodes(processes)
        raise
    return processes


def stop_nodes(processes):
    for process in processes:
        process.terminate()
    for process in processes:
        process.wait()


async def gathered_uploads(iface, count, n):
    """Rounds of expedited uploads to n nodes (n sdo_node processes), gathered."""
    nodes = range(2, 2 + n)
    processes = start_nodes(iface, nodes)
    try:
        co = await kivco(iface)

        async def round_():
            done = await asyncio.gather(*(upload(co, node, EXPEDITED) for node in nodes))
            return done.count(False)

        figures, failed = await timed_rounds(round_, count, max(count // 5, 5))
    finally:
        stop_nodes(processes)
    return dict(figures, failed=failed, uploads=count * n)


async def kiv_nodes40(iface, count):
    return await gathered_uploads(iface, count, 40)


async def kiv_nodes126(iface, count):
    return await gathered_uploads(iface, count, 126)


def kiv_receiver(co):
    def receive():
        try:
            return co.recv_blocking().cob
        except BaseException as e:  # PanicException: Lagged(n)
            if "Lagged" not in str(e):
                raise
            return "lagged"
    return receive


def kiv_recv(iface, count):
    return count_burst(iface, kiv_receiver(asyncio.run(kivco(iface))), count)


def kiv_recv_paced(iface, count):
    return paced_burst(iface, kiv_receiver(asyncio.run(kivco(iface))), count)


async def kiv_idle(iface, seconds):
    co = await kivco(iface)
    await asyncio.sleep(1.0)  # let the start settle
    with Measured() as m:
        await asyncio.sleep(seconds)
    del co
    return {"cpu_percent": round(m.cpu * 100 / m.seconds, 2),
            "switches_per_s": round(m.switches / m.seconds, 1)}


async def kiv_rss(iface, count):
    gc.collect()
    bare = rss_kib()
    co = await kivco(iface)
    for _ in range(count):
        await co.sdo_upload(NODE, *EXPEDITED)
    gc.collect()
    return {"bare_kib": bare, "over_bare_kib": rss_kib() - bare}


# ---- python-can -----------------------------------------------------------------------------

def pycan_bus(iface):
    import can
    return can.Bus(interface="socketcan", channel=iface, receive_own_messages=False)


def pycan_exchange(iface, count):
    import can
    bus = pycan_bus(iface)
    request = can.Message(arbitration_id=0x600 + NODE, is_extended_id=False,
                          data=[0x40, EXPEDITED[0] & 0xFF, EXPEDITED[0] >> 8, EXPEDITED[1], 0, 0, 0, 0])

    def exchange():
        bus.send(request)
        while True:
            answer = bus.recv(1.0)
            if answer is None:
                raise RuntimeError("no answer")
            if answer.arbitration_id == 0x580 + NODE:
                return answer.data

    for _ in warming(max(count // 5, 50)):
        exchange()
    samples = []
    with Measured() as m:
        for _ in range(count):
            start = time.perf_counter()
            exchange()
            samples.append((time.perf_counter() - start) * 1e6)
    bus.shutdown()
    return timing_figures(samples, m.cpu, m.switches, count)


def pycan_send(iface, count):
    import can
    bus = pycan_bus(iface)
    msg = can.Message(arbitration_id=COB, is_extended_id=False, data=b"\x01\x02\x03\x04")
    for _ in warming(max(count // 5, 100)):
        bus.send(msg)
    with Measured() as m:
        for _ in range(count):
            bus.send(msg)
    bus.shutdown()
    return {"rate": round(count / m.seconds), "cpu_us_per_op": round(m.cpu * 1e6 / count, 1),
            "switches_per_op": round(m.switches / count, 2)}


def pycan_receiver(bus):
    def receive():
        msg = bus.recv(10.0)
        return None if msg is None else msg.arbitration_id
    return receive


def pycan_receiving(iface, count, run):
    """run(iface, receive, count), count_burst or paced_burst, on a python-can bus of its own."""
    bus = pycan_bus(iface)
    try:
        return run(iface, pycan_receiver(bus), count)
    finally:
        bus.shutdown()


def pycan_recv(iface, count):
    return pycan_receiving(iface, count, count_burst)


def pycan_recv_paced(iface, count):
    return pycan_receiving(iface, count, paced_burst)


# ---- asyncio alone ----------------------------------------------------------------------------

def raw_can_socket(iface):
    """A non-blocking raw CAN socket bound to `iface`, through libc: PyPy's socket module has no
    AF_CAN."""
    import ctypes
    import struct
    libc = ctypes.CDLL(None, use_errno=True)
    af_can, sock_raw, can_raw = 29, 3, 1
    nonblocking_cloexec = os.O_NONBLOCK | os.O_CLOEXEC
    fd = libc.socket(af_can, sock_raw | nonblocking_cloexec, can_raw)
    index = libc.if_nametoindex(iface.encode())
    if fd < 0 or index == 0:
        raise OSError(ctypes.get_errno(), "raw CAN socket on %s" % iface)
    # struct sockaddr_can: family, interface index, then an address union the kernel ignores.
    address = struct.pack("=HxxI16x", af_can, index)
    if libc.bind(fd, address, len(address)) != 0:
        raise OSError(ctypes.get_errno(), "bind to %s" % iface)
    return fd


class SimulatedEndpoint:
    """A socket of the simulated network (its documented protocol): a datagram endpoint of its
    own in the interface's directory; a frame goes to every other endpoint there (listed once:
    the bench's bus does not change during a run)."""

    def __init__(self, iface):
        import socket
        self.directory = os.path.join(SIMCAN, iface)
        for n in range(1000):
            path = os.path.join(self.directory, "ep-%d-%d" % (os.getpid(), n))
            self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            try:
                self.socket.bind(path)
                break
            except OSError:
                self.socket.close()
        self.path = path
        self.socket.setblocking(False)
        self.others = [os.path.join(self.directory, name) for name in os.listdir(self.directory)
                       if name.startswith("ep-") and os.path.join(self.directory, name) != path]

    def fileno(self):
        return self.socket.fileno()

    def read(self, size):
        return self.socket.recv(size)

    def write(self, frame):
        for other in self.others:
            try:
                self.socket.sendto(frame, other)
            except OSError:
                pass  # gone or full: lost for that receiver

    def close(self):
        self.socket.close()
        os.unlink(self.path)


class RawCanSocket:
    def __init__(self, iface):
        self.fd = raw_can_socket(iface)

    def fileno(self):
        return self.fd

    def read(self, size):
        return os.read(self.fd, size)

    def write(self, frame):
        os.write(self.fd, frame)

    def close(self):
        os.close(self.fd)


async def asyncio_exchange(iface, count):
    import struct
    bus = SimulatedEndpoint(iface) if SIMCAN else RawCanSocket(iface)
    fd = bus.fileno()
    loop = asyncio.get_running_loop()
    frame = struct.Struct("=IB3x8s")
    request = frame.pack(0x600 + NODE, 8, bytes([0x40, EXPEDITED[0] & 0xFF, EXPEDITED[0] >> 8,
                                                 EXPEDITED[1], 0, 0, 0, 0]))
    waiting = []

    def readable():
        while True:
            try:
                data = bus.read(frame.size)
            except BlockingIOError:
                return
            cob = frame.unpack(data)[0]
            if cob == 0x580 + NODE and waiting:
                waiting.pop(0).set_result(data)

    loop.add_reader(fd, readable)

    async def exchange():
        answer = loop.create_future()
        waiting.append(answer)
        bus.write(request)
        # No timer of its own (the library's upload has none on the loop either); a lost answer
        # ends the run at run_all's time limit.
        await answer
        return 0

    figures, _ = await timed_rounds(exchange, count, max(count // 5, 50))
    loop.remove_reader(fd)
    bus.close()
    return figures


RUNS = {
    "kiv-upload": (kiv_upload, 1000),
    "kiv-segmented": (kiv_segmented, 50),
    "kiv-gather8": (kiv_gather8, 200),
    "kiv-send": (kiv_send, 5000),
    "kiv-burst": (kiv_burst, BURST),
    "kiv-gather-sends": (kiv_gather_sends, 20),
    "kiv-nodes40": (kiv_nodes40, 200),
    "kiv-nodes126": (kiv_nodes126, 50),
    "kiv-recv": (kiv_recv, 5000),
    "kiv-recv-paced": (kiv_recv_paced, 5000),
    "kiv-idle": (kiv_idle, 10),
    "kiv-rss": (kiv_rss, 1000),
    "pycan-exchange": (pycan_exchange, 2000),
    "pycan-send": (pycan_send, 5000),
    "pycan-recv": (pycan_recv, 5000),
    "pycan-recv-paced": (pycan_recv_paced, 5000),
    "asyncio-exchange": (asyncio_exchange, 2000),
}


def main():
    if len(sys.argv) not in (3, 4) or sys.argv[1] not in RUNS:
        sys.exit(__doc__)
    what, iface = sys.argv[1], sys.argv[2]
    run, default_count = RUNS[what]
    count = int(sys.argv[3]) if len(sys.argv) == 4 else default_count
    result = run(iface, count)
    if asyncio.iscoroutine(result):
        result = asyncio.run(result)
    print(json.dumps(result), flush=True)
    # Skip the interpreter's slow tidy-up of a started link.
    os._exit(0)


if __name__ == "__main__":
    main()
