"""Fixtures for the module's tests: a fresh simulated CAN network per test, the simulated SDO
node, and small helpers for driving a KivCO from synchronous test functions."""
import asyncio
import fcntl
import gc
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import pytest

BUILD = os.environ.get("KIV_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SIMCAN = os.path.join(BUILD, "simcan")
SDO_NODE = os.path.join(BUILD, "sdo_node")


# What reaches an event loop's exception handler (a callback that raised, an exception nobody
# retrieved) is only logged, and the log is captured: such a test fails instead. Every loop a
# test makes, by asyncio.run or by hand, goes through this one method.
_loop_exceptions = []
_call_exception_handler = asyncio.BaseEventLoop.call_exception_handler


def _recording_exception_handler(loop, context):
    _loop_exceptions.append(context)
    _call_exception_handler(loop, context)


asyncio.BaseEventLoop.call_exception_handler = _recording_exception_handler


def take_loop_exceptions():
    """What reached the exception handler so far in this test; a test that expects it takes it."""
    taken = list(_loop_exceptions)
    del _loop_exceptions[:]
    return taken


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_call(item):
    del _loop_exceptions[:]
    outcome = yield
    if _loop_exceptions and outcome.excinfo is None:
        pytest.fail("the event loop's exception handler was called: " + "; ".join(
            "%s %r" % (c.get("message"), c.get("exception")) for c in _loop_exceptions))


def simcan(directory, *args):
    subprocess.run([SIMCAN, "--dir", directory] + list(args), check=True)


def remove_network(directory, deadline=5):
    """Removes the simulated network in `directory` once this process's links have let it go.

    A link outlives the test that started it (its tasks run until the process ends), and when its
    interface goes away its monitor prints "STATE ERROR -> reconnect: ...". That line belongs to
    the test: printed after it, it would land between pytest's dots. So every interface is
    deleted first, and the directory removed once no receive endpoint of this process is left in
    it: a monitor prints its line before it tells its receive task to close the socket."""
    interfaces = [os.path.join(directory, name) for name in os.listdir(directory)
                  if os.path.isdir(os.path.join(directory, name))]
    for interface in interfaces:
        with open(os.path.join(interface, "lock"), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            try:
                os.unlink(os.path.join(interface, "link"))
            except FileNotFoundError:
                pass
    ours = "ep-%d-" % os.getpid()
    end = time.monotonic() + deadline
    while time.monotonic() < end and any(
            name.startswith(ours) for interface in interfaces for name in os.listdir(interface)):
        time.sleep(0.01)
    shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture
def simnet(monkeypatch):
    """A new simulated network holding can0; the library finds it through the environment."""
    # Unix socket paths are short: keep the directory directly under /tmp.
    directory = tempfile.mkdtemp(prefix="kivpy", dir="/tmp")
    simcan(directory, "add", "can0")
    monkeypatch.setenv("KIV_CANOPEN_SIMCAN", directory)
    yield directory
    # Release this test's KivCO objects now (PyPy collects late): their producers stop, so
    # nothing of theirs reaches the next test's network.
    gc.collect()
    remove_network(directory)


class Node:
    """A running sdo_node process."""

    def __init__(self, directory, node_id, options):
        env = dict(os.environ, KIV_CANOPEN_SIMCAN=directory)
        self.process = subprocess.Popen(
            [SDO_NODE] + list(options) + ["can0", str(node_id)],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        reading = Probe(self.process.stdout.readline)
        reading.finished(10)
        ready = reading.result
        if "ready" not in (ready or ""):
            self.stop()
            raise RuntimeError("sdo_node did not start: %r %r" % (ready, self.process.stderr.read()))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class Probe:
    """Calls `call` on a thread of its own, keeping what it returns or raises."""

    def __init__(self, call):
        self.result = None
        self.error = None
        self.thread = threading.Thread(target=self._run, args=(call,), daemon=True)
        self.thread.start()

    def _run(self, call):
        try:
            self.result = call()
        except BaseException as e:
            self.error = e

    def finished(self, timeout):
        self.thread.join(timeout)
        return not self.thread.is_alive()


@pytest.fixture
def sdo_node(simnet):
    """Starts simulated nodes on can0: sdo_node(5, "--delay", "10") -> Node."""
    nodes = []

    def start(node_id=5, *options):
        node = Node(simnet, node_id, options)
        nodes.append(node)
        return node

    yield start
    for node in nodes:
        node.stop()


def run(coroutine, timeout=20):
    """Runs `coroutine` on a new event loop, failing instead of hanging."""
    async def bounded():
        return await asyncio.wait_for(coroutine, timeout)
    return asyncio.run(bounded())


def recv(kivco, timeout=5):
    """The next frame of `kivco`'s subscription, or a test failure after `timeout` seconds."""
    result = {}

    def receive():
        try:
            result["msg"] = kivco.recv_blocking()
        except BaseException as e:  # handed to the test thread
            result["error"] = e

    thread = threading.Thread(target=receive, daemon=True)
    thread.start()
    thread.join(timeout)
    if thread.is_alive():
        pytest.fail("no frame received within %s s" % timeout)
    if "error" in result:
        raise result["error"]
    return result["msg"]


def frame(msg):
    return (msg.cob, msg.data)


MARKER = (0x7AB, b"\xee")


async def frames_until_marker(kivco):
    """Sends a marker frame and returns every frame received before it, as (cob, data)."""
    await kivco.send(*MARKER)
    seen = []
    while True:
        got = frame(recv(kivco))
        if got == MARKER:
            return seen
        seen.append(got)


def run_script(source, **popen):
    """Starts `source` in a new interpreter of the kind running the tests."""
    return subprocess.Popen([sys.executable, "-c", source], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **popen)


# The link's first set-up makes the receive and transmit tasks reopen their sockets, 100 ms
# after it: frames sent before that has happened may be lost.
SETTLE = 0.3


async def started(name="can0", bitrate=None):
    """A KivCO on `name` whose sockets have settled."""
    from kiv_canopen import KivCO
    kivco = await KivCO.start(name, bitrate)
    await asyncio.sleep(SETTLE)
    return kivco


def start_kivco(name="can0", bitrate=None):
    """A KivCO started on its own event loop, for tests that drive it synchronously."""
    return run(started(name, bitrate))
