"""Argument matching and conversion: the errors a call raises before anything happens."""
import asyncio

import pytest

from kiv_canopen import KivCO, NmtCmd
from conftest import frames_until_marker, run, start_kivco, started

OUT_OF_RANGE = "out of range integral type conversion attempted"


@pytest.fixture(scope="module")
def kivco(tmp_path_factory):
    # These calls all fail before touching the network, so one object serves the whole table.
    import os, subprocess, tempfile
    from conftest import SIMCAN, remove_network
    directory = tempfile.mkdtemp(prefix="kivpy", dir="/tmp")
    subprocess.run([SIMCAN, "--dir", directory, "add", "can0"], check=True)
    old = os.environ.get("KIV_CANOPEN_SIMCAN")
    os.environ["KIV_CANOPEN_SIMCAN"] = directory
    try:
        yield start_kivco()
    finally:
        if old is None:
            del os.environ["KIV_CANOPEN_SIMCAN"]
        else:
            os.environ["KIV_CANOPEN_SIMCAN"] = old
        remove_network(directory)


class IndexRaisingTypeError:
    def __index__(self):
        raise TypeError("no index here") from KeyError("root")


CASES = [
    # method, args, kwargs, exception, text (None: not checked), text prefix
    ("start", (), {}, TypeError,
     "KivCO.start() missing 1 required positional argument: 'name'"),
    ("start", ("can0", 1, 2), {}, TypeError,
     "KivCO.start() takes from 1 to 2 positional arguments but 3 were given"),
    ("start", ("can0",), {"speed": 1}, TypeError,
     "KivCO.start() got an unexpected keyword argument 'speed'"),
    ("start", ("can0",), {"name": "can1"}, TypeError,
     "KivCO.start() got multiple values for argument 'name'"),
    ("start", (b"can0",), {}, TypeError,
     "argument 'name': 'bytes' object cannot be converted to 'PyString'"),
    ("start", ("can0", -1), {}, OverflowError, None),
    ("start", ("can0", 2 ** 32), {}, OverflowError, OUT_OF_RANGE),
    ("start", ("can0", 2 ** 64), {}, OverflowError, None),
    ("start", ("can0", "500000"), {}, TypeError, "argument 'bitrate': ..."),
    ("send", (0x123,), {}, TypeError, "KivCO.send() missing 1 required positional argument: 'data'"),
    ("send", (), {}, TypeError,
     "KivCO.send() missing 2 required positional arguments: 'cob_id' and 'data'"),
    ("send", (1, b"", 3), {}, TypeError, "KivCO.send() takes 2 positional arguments but 3 were given"),
    ("send", (0x123, bytearray(b"x")), {}, TypeError,
     "argument 'data': 'bytearray' object cannot be converted to 'PyBytes'"),
    ("send", (0x123, memoryview(b"x")), {}, TypeError,
     "argument 'data': 'memoryview' object cannot be converted to 'PyBytes'"),
    ("send", (65536, b""), {}, OverflowError, OUT_OF_RANGE),
    ("send", (-1, b""), {}, OverflowError, OUT_OF_RANGE),
    ("send", (1.5, b""), {}, TypeError, "argument 'cob_id': ..."),
    ("send", ("1", b""), {}, TypeError, "argument 'cob_id': ..."),
    ("nmt_send", (1, 0), {}, TypeError,
     "argument 'cmd': 'int' object cannot be converted to 'NmtCmd'"),
    ("nmt_send", (NmtCmd.ResetNode, 256), {}, OverflowError, OUT_OF_RANGE),
    ("sdo_upload", (256, 0x1000, 0), {}, OverflowError, OUT_OF_RANGE),
    ("sdo_upload", (2, 0x10000, 0), {}, OverflowError, OUT_OF_RANGE),
    ("sdo_upload", (2, 0x1000), {"subindex": 256}, OverflowError, OUT_OF_RANGE),
    ("sdo_download", (2, 0x2000, 0, bytearray()), {}, TypeError,
     "argument 'data': 'bytearray' object cannot be converted to 'PyBytes'"),
    ("sdo_download", (2, 0x2000, 0), {}, TypeError,
     "KivCO.sdo_download() missing 1 required positional argument: 'data'"),
    ("recv_blocking", (1,), {}, TypeError, "KivCO.recv_blocking() takes no arguments (1 given)"),
    ("sync_send", (), {"x": 1}, TypeError, "KivCO.sync_send() takes no keyword arguments"),
    ("sync_set_period", ("100",), {}, TypeError, "argument 'period_ms': ..."),
    ("sync_set_period", (-1,), {}, OverflowError, None),
    ("sync_set_period", (2 ** 64,), {}, OverflowError, None),
    ("nmt_set_period", (), {}, TypeError,
     "KivCO.nmt_set_period() missing 1 required positional argument: 'period_ms'"),
    ("nmt_set_period", (None,), {}, TypeError, "argument 'period_ms': ..."),
    ("nmt_set_period", (100, 1), {}, TypeError,
     "argument 'cmd': 'int' object cannot be converted to 'NmtCmd'"),
    ("nmt_set_period", (100, None, 300), {}, OverflowError, OUT_OF_RANGE),
    ("nmt_set_period", (100,), {"cmd": None, "node": 1}, TypeError,
     "KivCO.nmt_set_period() got an unexpected keyword argument 'node'"),
]


@pytest.mark.parametrize("method, args, kwargs, exception, text", CASES)
def test_bad_arguments(kivco, method, args, kwargs, exception, text):
    target = KivCO if method == "start" else kivco
    with pytest.raises(exception) as e:
        getattr(target, method)(*args, **kwargs)
    assert type(e.value) is exception
    if text is not None and text.endswith("..."):
        assert str(e.value).startswith(text[:-3])
    elif text is not None:
        assert str(e.value) == text


def test_type_error_keeps_its_cause(kivco):
    with pytest.raises(TypeError) as e:
        kivco.send(IndexRaisingTypeError(), b"")
    assert str(e.value) == "argument 'cob_id': no index here"
    assert isinstance(e.value.__cause__, KeyError)


def test_object_in_use_during_conversion(kivco):
    seen = []

    class Reentrant:
        def __index__(self):
            try:
                kivco.sync_set_period()
            except RuntimeError as e:
                seen.append(str(e))
            return 100

    kivco.sync_set_period(Reentrant())
    assert seen == ["Already borrowed"]
    kivco.sync_set_period()  # usable again


def test_abort_in_the_call_is_a_panic(kivco):
    for node_id in (0, 128, 255):
        with pytest.raises(BaseException) as e:
            kivco.sdo_upload(node_id, 0x1000, 0)
        assert not isinstance(e.value, Exception)
        assert type(e.value).__name__ == "PanicException"
        assert str(e.value) == "called `Option::unwrap()` on a `None` value"
    with pytest.raises(BaseException) as e:
        kivco.sdo_download(0, 0x2000, 0, b"\x01")
    assert type(e.value).__name__ == "PanicException"


def test_start_without_loop_is_a_panic():
    with pytest.raises(BaseException) as e:
        KivCO.start("can0")
    assert type(e.value).__name__ == "PanicException"
    assert isinstance(e.value, BaseException) and not isinstance(e.value, Exception)
    assert str(e.value).startswith("called `Result::unwrap()` on an `Err` value: PyErr { type: "
                                   "<class 'RuntimeError'>")


def test_awaitable_methods_without_loop_send_nothing(simnet):
    kivco = start_kivco()
    for call in [lambda: kivco.send(0x123, b"\x01"), lambda: kivco.nmt_send(NmtCmd.ResetNode, 0),
                 lambda: kivco.sync_send(), lambda: kivco.sdo_upload(2, 0x1000, 0),
                 lambda: kivco.sdo_download(2, 0x2000, 0, b"\x01")]:
        with pytest.raises(RuntimeError):
            call()
    assert run(frames_until_marker(kivco)) == []


@pytest.mark.parametrize("cob_id, data, names", [
    (0x800, b"", "0x800"), (0xFFFF, b"\x01", "0x800"), (0x123, bytes(9), "8"),
    (0x7FF, bytes(64), "8"),
])
def test_send_refuses_what_no_frame_can_carry(kivco, cob_id, data, names):
    with pytest.raises(ValueError) as e:
        kivco.send(cob_id, data)
    assert names in str(e.value)


def test_refused_send_queues_nothing(simnet):
    async def main():
        kivco = await started()
        with pytest.raises(ValueError):
            kivco.send(0x123, bytes(9))
        with pytest.raises(ValueError):
            kivco.send(0x800, b"")
        await kivco.send(0x7FF, bytes(8))  # the largest frame that fits still goes
        return await frames_until_marker(kivco)
    assert run(main()) == [(0x7FF, bytes(8))]
