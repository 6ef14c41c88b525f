"""Ctrl-C during SDO traffic, run many times: programs as a user writes them, each run a new
interpreter in a session of its own, interrupted with SIGINT at a random moment of its traffic
and given a time limit to end.

The test (test_ctrl_c.py) runs it; run directly, it prints the figures of longer series:

    PYTHONPATH=build/py/pypy pypy3 tests/python/ctrl_c_runs.py --runs 500 upload_loop

Each program prints "ready" once its traffic runs; the runner then waits a random pause, sends
SIGINT and waits for the end. A run that has not ended within the limit is a hang: its Python
stacks (faulthandler, on SIGUSR1) are kept for the report, then it is killed.
"""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

BUILD = os.environ.get("KIV_BUILD", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                 "..", "..", "build"))
NODES = (5, 6, 7)

# Every program starts like this: Ctrl-C raises KeyboardInterrupt as in an interpreter started
# from a terminal (a background start would leave SIGINT ignored), and a hung run tells on
# SIGUSR1 where its KeyboardInterrupt was raised (the frames it left run_until_complete through)
# and where its threads are.
PRELUDE = """\
import asyncio.base_events, faulthandler, signal, sys, traceback
signal.signal(signal.SIGINT, signal.default_int_handler)
_raised_in = []
def _remembering(run_until_complete):
    def run(loop, future):
        try:
            return run_until_complete(loop, future)
        except BaseException:
            _raised_in.append([frame.name for frame in traceback.extract_tb(sys.exc_info()[2])])
            raise
    return run
asyncio.base_events.BaseEventLoop.run_until_complete = _remembering(
    asyncio.base_events.BaseEventLoop.run_until_complete)
def _report(*_):
    for frames in _raised_in:
        sys.stderr.write("raised in: %s\\n" % " ".join(frames))
    faulthandler.dump_traceback(all_threads=True)
signal.signal(signal.SIGUSR1, _report)
"""

# A loop of uploads under asyncio.run.
UPLOAD_LOOP = """\
import asyncio, os, kiv_canopen
async def main():
    co = await kiv_canopen.KivCO.start(os.environ["INTERFACE"])
    await asyncio.sleep(0.3)
    print("ready", flush=True)
    while True:
        try:
            await co.sdo_upload(5, 0x1018, 1)
        except RuntimeError:  # an upload that the Ctrl-C ended
            pass
asyncio.run(main())
"""

# The same loop without the library: the upload's two frames exchanged with the node straight
# on the simulated network, through the loop's reader. What asyncio itself does on Ctrl-C.
# A receive endpoint of the simulated network, and the others it sends to.
ENDPOINT = """\
import asyncio, os, socket, struct
directory = os.path.join(os.environ["KIV_CANOPEN_SIMCAN"], os.environ["INTERFACE"])
endpoint = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
for n in range(1000):
    try:
        endpoint.bind(os.path.join(directory, "ep-%d-%d" % (os.getpid(), n)))
        break
    except OSError:
        pass
endpoint.setblocking(False)
own = endpoint.getsockname()
others = [os.path.join(directory, name) for name in os.listdir(directory)
          if name.startswith("ep-") and os.path.join(directory, name) != own]
"""

UPLOAD_LOOP_WITHOUT_LIBRARY = ENDPOINT + """\
frame = struct.Struct("=IB3x8s")
request = frame.pack(0x605, 8, bytes([0x40, 0x18, 0x10, 1, 0, 0, 0, 0]))
async def main():
    loop = asyncio.get_running_loop()
    waiting = []
    def readable():
        while True:
            try:
                data = endpoint.recv(16)
            except BlockingIOError:
                return
            if frame.unpack(data)[0] == 0x585 and waiting and not waiting[0].done():
                waiting.pop(0).set_result(data)
    loop.add_reader(endpoint.fileno(), readable)
    await asyncio.sleep(0.3)
    print("ready", flush=True)
    def give_up(answer):
        if not answer.done():
            answer.set_result(None)
    while True:
        answer = loop.create_future()
        del waiting[:]
        waiting.append(answer)
        for other in others:
            try:
                endpoint.sendto(request, other)
            except OSError:
                pass
        timer = loop.call_later(0.06, give_up, answer)  # as the upload's attempts end
        await answer
        timer.cancel()
asyncio.run(main())
"""

# How both programs of uploads to three nodes end: the tasks run until Ctrl-C, and a finally
# cancels them and waits for them.
TASKS_TO_THE_END = """\
    print("ready", flush=True)
    try:
        await asyncio.gather(*tasks)
    finally:
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        print("tasks ended", flush=True)
asyncio.run(main())
"""

# The same uploads to three nodes in tasks, with the finally, without the library (and without
# the reader thread, which has nothing to read from then).
THREE_NODES_WITHOUT_LIBRARY = ENDPOINT + """\
frame = struct.Struct("=IB3x8s")
async def main():
    loop = asyncio.get_running_loop()
    waiting = {}
    def readable():
        while True:
            try:
                data = endpoint.recv(16)
            except BlockingIOError:
                return
            answer = waiting.pop(frame.unpack(data)[0] - 0x580, None)
            if answer is not None and not answer.done():
                answer.set_result(data)
    def give_up(answer):
        if not answer.done():
            answer.set_result(None)
    async def traffic(node):
        request = frame.pack(0x600 + node, 8, bytes([0x40, 0x18, 0x10, 1, 0, 0, 0, 0]))
        while True:
            answer = waiting[node] = loop.create_future()
            for other in others:
                try:
                    endpoint.sendto(request, other)
                except OSError:
                    pass
            timer = loop.call_later(0.06, give_up, answer)
            await answer
            timer.cancel()
    loop.add_reader(endpoint.fileno(), readable)
    await asyncio.sleep(0.3)
    tasks = [asyncio.ensure_future(traffic(node)) for node in (5, 6, 7)]
""" + TASKS_TO_THE_END

# A daemon thread reading every frame, uploads to three nodes in tasks, and a finally that
# cancels the tasks and waits for them.
THREE_NODES = """\
import asyncio, os, threading, kiv_canopen
def read(co):
    while True:
        try:
            co.recv_blocking()
        except BaseException as e:  # falling behind is not the point; a closed link ends it
            if "Lagged" not in str(e):
                return
async def traffic(co, node):
    while True:
        try:
            await co.sdo_upload(node, 0x1018, 1)
        except RuntimeError:
            pass
async def main():
    co = await kiv_canopen.KivCO.start(os.environ["INTERFACE"])
    await asyncio.sleep(0.3)
    threading.Thread(target=read, args=(co,), daemon=True).start()
    tasks = [asyncio.ensure_future(traffic(co, node)) for node in (5, 6, 7)]
""" + TASKS_TO_THE_END

# name: (program, the last line it prints on stdout, or None)
SCENARIOS = {
    "upload_loop": (UPLOAD_LOOP, "ready"),
    "upload_loop_without_library": (UPLOAD_LOOP_WITHOUT_LIBRARY, "ready"),
    "three_nodes": (THREE_NODES, "tasks ended"),
    "three_nodes_without_library": (THREE_NODES_WITHOUT_LIBRARY, "tasks ended"),
}


class Network:
    """A simulated network with one interface per run slot, each with nodes 5, 6 and 7."""

    def __init__(self, slots):
        self.directory = tempfile.mkdtemp(prefix="kivcc", dir="/tmp")
        self.nodes = []
        env = dict(os.environ, KIV_CANOPEN_SIMCAN=self.directory)
        try:
            for slot in range(slots):
                subprocess.run([os.path.join(BUILD, "simcan"), "add", "can%d" % slot], env=env,
                               check=True)
                for node in NODES:
                    self.nodes.append(subprocess.Popen(
                        [os.path.join(BUILD, "sdo_node"), "can%d" % slot, str(node)], env=env,
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True))
            for process in self.nodes:
                if "ready" not in process.stdout.readline():
                    raise RuntimeError("sdo_node did not start")
        except BaseException:
            self.close()
            raise

    def close(self):
        for process in self.nodes:
            process.terminate()
        for process in self.nodes:
            process.wait()
        shutil.rmtree(self.directory, ignore_errors=True)


# The bridge's functions on the event loop's thread: a KeyboardInterrupt raised among them is
# the library's to survive.
BRIDGE_FUNCTIONS = {"drain", "drain_holding_signals", "settle", "settle_soon", "new_call",
                    "inbox_of"}


class Outcome:
    def __init__(self, hung, ended_as_expected, details, printed_all=True):
        self.hung = hung
        self.ended_as_expected = ended_as_expected
        self.details = details
        self.printed_all = printed_all  # the program's last line came out

    def raised_in(self):
        """For a hung run: the frames its KeyboardInterrupt was raised through, innermost
        last, or None when it never left run_until_complete."""
        for line in self.details.splitlines():
            if line.startswith("raised in: "):
                return line[len("raised in: "):].split()
        return None

    def inside_asyncio_alone(self):
        """Whether a hung run's KeyboardInterrupt came inside asyncio's own running of its
        callbacks and tasks, with none of the bridge's functions on the way. PyPy's tasks and
        futures are pure Python and not safe against it (one raised between popping a task's
        wake-up and running it loses the wake-up): the same program without the library hangs
        so too."""
        frames = self.raised_in()
        return bool(frames) and "_run_once" in frames and not BRIDGE_FUNCTIONS.intersection(
            frames)


def one_run(interpreter, program, last_line, network, interface, limit, rng):
    """Starts the program, interrupts it once it runs, and tells how it ended."""
    env = dict(os.environ, KIV_CANOPEN_SIMCAN=network.directory, INTERFACE=interface)
    process = subprocess.Popen([interpreter, "-c", PRELUDE + program], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               start_new_session=True)
    # Read on threads: a run that never says "ready" must not hold the runner.
    out, err = [], []
    ready = threading.Event()

    def read_out():
        for line in process.stdout:
            out.append(line)
            if line == "ready\n":
                ready.set()
        ready.set()

    readers = [threading.Thread(target=read_out),
               threading.Thread(target=lambda: err.extend(process.stderr))]
    for reader in readers:
        reader.start()
    try:
        if not ready.wait(60) or process.poll() is not None:
            process.kill()
            process.wait()
            for reader in readers:
                reader.join()
            return Outcome(False, False, "did not start:\n" + "".join(out + err))
        time.sleep(rng.uniform(0.02, 0.25))
        process.send_signal(signal.SIGINT)
        try:
            process.wait(limit)
            hung = False
        except subprocess.TimeoutExpired:
            hung = True
            process.send_signal(signal.SIGUSR1)  # where it was interrupted, on stderr
            time.sleep(1)
            process.kill()
            process.wait()
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    for reader in readers:
        reader.join()
    out_lines = "".join(out).splitlines()
    err_lines = "".join(err).splitlines()
    printed_all = last_line is None or out_lines[-1:] == [last_line]
    expected = err_lines[-1:] == ["KeyboardInterrupt"] and printed_all
    details = "returncode %s\nstdout:\n%s\nstderr:\n%s" % (
        process.returncode, "".join(out), "".join(err))
    return Outcome(hung, expected, details, printed_all)


def run_series(interpreter, scenario, runs, side_by_side=8, limit=10.0, seed=None):
    """Runs `scenario` `runs` times, `side_by_side` at once; returns the outcomes in run order."""
    program, last_line = SCENARIOS[scenario]
    rng = random.Random(seed)
    network = Network(side_by_side)
    outcomes = [None] * runs
    next_run = iter(range(runs))
    lock = threading.Lock()

    def slot(number):
        slot_rng = random.Random(rng.random())
        while True:
            with lock:
                index = next(next_run, None)
            if index is None:
                return
            outcomes[index] = one_run(interpreter, program, last_line, network,
                                      "can%d" % number, limit, slot_rng)

    try:
        with lock:
            slots = [threading.Thread(target=slot, args=(n,)) for n in range(side_by_side)]
        for thread in slots:
            thread.start()
        for thread in slots:
            thread.join()
    finally:
        network.close()
    return outcomes


def main():
    parser = argparse.ArgumentParser(description="Interrupts SDO programs with Ctrl-C, many "
                                     "times, and counts the runs that hang.")
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--side-by-side", type=int, default=8)
    parser.add_argument("--limit", type=float, default=10.0, help="seconds a run may take to "
                        "end after its SIGINT")
    parser.add_argument("--interpreter", default=sys.executable)
    parser.add_argument("--show", type=int, default=2, help="how many odd runs to print")
    args = parser.parse_args()
    began = time.monotonic()
    outcomes = run_series(args.interpreter, args.scenario, args.runs, args.side_by_side,
                          args.limit)
    hung = [o for o in outcomes if o.hung]
    odd = [o for o in outcomes if not o.hung and not o.ended_as_expected]
    for outcome in (hung + odd)[:args.show]:
        print("----", "hung" if outcome.hung else "ended otherwise")
        print(outcome.details)
    print("%s %s: %d runs, %d hung (%d inside asyncio alone), %d ended otherwise, %.0f s" % (
        os.path.basename(args.interpreter), args.scenario, len(outcomes), len(hung),
        len([o for o in hung if o.inside_asyncio_alone()]), len(odd),
        time.monotonic() - began))


if __name__ == "__main__":
    main()
