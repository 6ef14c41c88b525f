"""Process life: import, exit with running link tasks, Ctrl-C. Each case is a new interpreter
of the kind running the tests; they run side by side to keep the suite quick."""
import signal
import time

from conftest import run_script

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
        assert out.strip().splitlines()[-1:] == [last_line], (process.args, out, err)
    assert time.monotonic() - began < 10
