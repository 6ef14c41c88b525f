"""Process life: import, exit with running link tasks, Ctrl-C. Each case is a new interpreter
of the kind running the tests; they run side by side to keep the suite quick."""
import signal
import time

from conftest import run_script, simcan

IMPORT_ONLY = """
import os
before = len(os.listdir("/proc/self/task"))
import kiv_canopen
assert len(os.listdir("/proc/self/task")) == before, "import started a thread"
print("ok")
"""

EXIT_WITH_LINK = """
import asyncio, kiv_canopen
async def main():
    kivco = await kiv_canopen.KivCO.start("can0")
    kivco.sync_set_period(10)
    kivco.nmt_set_period(10, kiv_canopen.NmtCmd.StartRemoteNode)
    await kivco.send(0x123, b"")
    return kivco
kept = asyncio.run(main())
print("ok")
"""

CTRL_C_IN_RECV = """
import asyncio, kiv_canopen
async def start():
    return await kiv_canopen.KivCO.start("can0")
kivco = asyncio.run(start())
print("ready", flush=True)
try:
    while True:  # the other scripts' frames pass by
        kivco.recv_blocking()
except KeyboardInterrupt:
    print("KeyboardInterrupt")
"""

CTRL_C_IN_SLEEP = """
import asyncio, kiv_canopen
async def main():
    kivco = await kiv_canopen.KivCO.start("can0")
    print("ready", flush=True)
    await asyncio.sleep(30)
try:
    asyncio.run(main())
except KeyboardInterrupt:
    print("KeyboardInterrupt")
"""


LINK_PROGRESS = ("INTERFACE ", "STATE ERROR ")


def test_process_life(simnet):
    plain = [run_script(IMPORT_ONLY), run_script(EXIT_WITH_LINK)]
    interrupted = [run_script(CTRL_C_IN_RECV), run_script(CTRL_C_IN_SLEEP)]
    for process in interrupted:
        for line in process.stdout:  # after the link's own lines; ends early if the script dies
            if line.strip() == "ready":
                break
    time.sleep(0.3)
    for process in interrupted:
        process.send_signal(signal.SIGINT)
    began = time.monotonic()
    for process, last_line in zip(plain + interrupted, ["ok", "ok"] + ["KeyboardInterrupt"] * 2):
        process.wait(20)
        out, err = process.stdout.read(), process.stderr.read()
        assert (process.returncode, err) == (0, "")
        # The link prints its progress whenever its monitor gets to it, even after the script's
        # own last line on a loaded machine.
        own = [line for line in out.splitlines() if not line.startswith(LINK_PROGRESS)]
        assert own[-1:] == [last_line], (process.args, out, err)
    assert time.monotonic() - began < 10


# Two links, periodic SYNC and NMT, a daemon reader thread on each and a daemon thread whose
# event loop always has an SDO upload in flight (no node answers): then the program ends as
# HOW says. The library must not change how it ends.
EXIT_WITH_READERS = """
import asyncio, os, signal, sys, threading, time, kiv_canopen
async def start():
    kivco = await kiv_canopen.KivCO.start(INTERFACE)
    kivco.sync_set_period(10)
    kivco.nmt_set_period(50, kiv_canopen.NmtCmd.StartRemoteNode)
    return kivco
kivcos = [asyncio.run(start()) for _ in range(2)]
def read(kivco):
    while True:
        try:
            kivco.recv_blocking()
        except BaseException as e:  # falling behind on a loaded machine is not the point here
            if "Lagged" not in str(e):
                raise
async def upload_forever(kivco):
    while True:
        try:
            await kivco.sdo_upload(5, 0x1000, 0)
        except RuntimeError:
            pass
for kivco in kivcos:
    threading.Thread(target=read, args=(kivco,), daemon=True).start()
threading.Thread(target=asyncio.run, args=(upload_forever(kivcos[0]),), daemon=True).start()
time.sleep(0.2)
if HOW == "exit":
    sys.exit(3)
if HOW == "raise":
    raise ValueError("boom")
if HOW in ("SIGINT", "SIGTERM"):
    os.kill(os.getpid(), getattr(signal, HOW))
    time.sleep(10)
"""

# How each way out ends without the library: exit code and the last line on stderr.
EXIT_CASES = {
    "return": (0, None),
    "exit": (3, None),
    "raise": (1, "ValueError: boom"),
    "SIGINT": (-signal.SIGINT, "KeyboardInterrupt"),
    "SIGTERM": (-signal.SIGTERM, None),
}


def test_exit_with_reader_threads_ends_as_without_the_library(simnet):
    """Every way out, 20 times each: a crash at exit shows only now and then."""
    runs, side_by_side = 20, 8
    for slot in range(1, side_by_side):
        simcan(simnet, "add", "can%d" % slot)  # each process its own bus: no lag from the rest
    cases = [how for how in EXIT_CASES for _ in range(runs)]
    outcomes = {how: [] for how in EXIT_CASES}
    for start in range(0, len(cases), side_by_side):
        batch = [(how, run_script('HOW = "%s"\nINTERFACE = "can%d"\n' % (how, slot)
                                  + EXIT_WITH_READERS))
                 for slot, how in enumerate(cases[start:start + side_by_side])]
        for how, process in batch:
            _, err = process.communicate(timeout=30)
            lines = err.strip().splitlines()
            outcomes[how].append((process.returncode, lines[-1] if lines else None))
            if lines and lines[-1] != EXIT_CASES[how][1]:
                print(how, err)
    for how, expected in EXIT_CASES.items():
        assert outcomes[how] == [expected] * runs, (how, outcomes[how])


# After asyncio.run has returned (CPython's puts the interpreter's own SIGINT handler back):
# a Ctrl-C during a blocking read raises KeyboardInterrupt at once, then a handler that the
# program installs runs on every Ctrl-C while the link's tasks see them too and end.
CTRL_C_AFTER_ASYNCIO_RUN = """
import asyncio, os, signal, threading, time, kiv_canopen
async def start():
    return await kiv_canopen.KivCO.start("can0")
kivco = asyncio.run(start())
time.sleep(0.5)  # the link's tasks set up new listeners meanwhile
read_end, write_end = os.pipe()
threading.Timer(10, os.write, (write_end, b"x")).start()  # ends the read should Ctrl-C not
print("reading", flush=True)
try:
    os.read(read_end, 1)
    print("read returned", flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)

handled = []
signal.signal(signal.SIGINT, lambda *_: handled.append(1))
time.sleep(0.5)
closed = threading.Event()
def read():
    try:
        while True:
            kivco.recv_blocking()
    except BaseException as e:
        print("recv_blocking:", e, flush=True)
    closed.set()
threading.Thread(target=read, daemon=True).start()
deadline = time.monotonic() + 5
while not closed.is_set() and time.monotonic() < deadline:  # the receive task ends on a
    os.kill(os.getpid(), signal.SIGINT)                     # Ctrl-C during its pause
    time.sleep(0.02)
closed.wait(1)
print("handled", bool(handled), flush=True)
os._exit(0)
"""


def test_ctrl_c_after_asyncio_run(simnet):
    process = run_script(CTRL_C_AFTER_ASYNCIO_RUN)
    for line in process.stdout:  # after the link's own lines
        if line == "reading\n":
            break
    time.sleep(0.3)  # in the read by now
    process.send_signal(signal.SIGINT)
    interrupted = time.monotonic()
    assert process.stdout.readline() == "KeyboardInterrupt\n"
    latency = time.monotonic() - interrupted
    assert latency < 3, "KeyboardInterrupt %.2f s after Ctrl-C" % latency
    out, err = process.communicate(timeout=20)
    assert out.splitlines()[-2:] == [
        "recv_blocking: called `Result::unwrap()` on an `Err` value: Closed",
        "handled True"], (out, err)
