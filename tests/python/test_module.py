"""The module object and its classes, without a network."""
import importlib
import operator
import sys

import pytest

import kiv_canopen
from kiv_canopen import KivCO, NmtCmd

KIVCO_DOC = ("Main CANopen interface handling communication with CAN network\n\nProvides methods "
             "for SDO communication, SYNC management, NMT control,\nand raw CAN message "
             "transmission/reception.")


def test_module_attributes():
    assert kiv_canopen.__all__ == ["KivCO", "NmtCmd"]
    assert not hasattr(kiv_canopen, "Msg")
    namespace = {}
    exec("from kiv_canopen import *", namespace)
    assert sorted(k for k in namespace if not k.startswith("__")) == ["KivCO", "NmtCmd"]
    assert kiv_canopen.__doc__


def test_reimport_keeps_types_and_all():
    old = sys.modules.pop("kiv_canopen")
    try:
        again = importlib.import_module("kiv_canopen")
        assert again.KivCO is old.KivCO and again.NmtCmd is old.NmtCmd
        assert again.__all__ == ["KivCO", "NmtCmd"]
    finally:
        sys.modules["kiv_canopen"] = old


@pytest.mark.parametrize("cls, name, doc", [
    (KivCO, "KivCO", KIVCO_DOC),
    (NmtCmd, "NmtCmd", "Network Management (NMT) commands for node control"),
])
def test_class_properties(cls, name, doc):
    assert cls.__module__ == "builtins" and cls.__name__ == name
    assert cls.__doc__ == doc
    assert cls.__bases__ == (object,)
    for args in [(), (1,), ("can0",)]:
        with pytest.raises(TypeError) as e:
            cls(*args)
        assert str(e.value) == "No constructor defined for " + name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        exec("class Sub(cls): pass", {"cls": cls})


METHODS = [
    ("start", "(name, bitrate=None)", "Initialize the CANopen interface\n\n# Arguments\n"
     "* `name` - CAN interface name (e.g. \"can0\")\n* `bitrate` - Optional bitrate in bits/sec. "
     "Uses default if not specified\n\n# Returns\nKivCO instance wrapped in a Python awaitable"),
    ("sdo_upload", "($self, node_id, index, subindex)",
     "Read data from a node's object dictionary using SDO upload\n\n# Arguments\n* `node_id` - "
     "Target node ID (1-127)\n* `index` - Object dictionary index\n* `subindex` - Object "
     "dictionary subindex\n\n# Returns\nAwaitable that resolves to the read data as bytes\n\n"
     "# Raises\nPyRuntimeError if communication fails or timeout occurs"),
    ("sdo_download", "($self, node_id, index, subindex, data)",
     "Write data to a node's object dictionary using SDO download\n\n# Arguments\n* `node_id` - "
     "Target node ID (1-127)\n* `index` - Object dictionary index\n* `subindex` - Object "
     "dictionary subindex\n* `data` - Data to write as bytes\n\n# Returns\nAwaitable that "
     "resolves when write completes\n\n# Raises\nPyRuntimeError if communication fails or "
     "timeout occurs"),
    ("send", "($self, cob_id, data)", "Send a raw CAN message\n\n# Arguments\n* `cob_id` - CAN "
     "Identifier (COB-ID)\n* `data` - Payload data as bytes (max 8 bytes)\n\n# Returns\n"
     "Awaitable that resolves when message is sent"),
    ("recv_blocking", "($self)", "Receive a CAN message (blocking)\n\n# Returns\nReceived "
     "message or blocks until one is available"),
    ("nmt_send", "($self, cmd, node_id)", "Send an NMT command to a specific node\n\n"
     "# Arguments\n* `cmd` - NMT command to send\n* `node_id` - Target node ID (0 for "
     "broadcast)\n\n# Returns\nAwaitable that resolves when command is sent"),
    ("sync_send", "($self)", "Send a SYNC message\n\n# Returns\nAwaitable that resolves when "
     "SYNC is sent"),
    ("sync_set_period", "($self, period_ms=None)", "Configure periodic SYNC message "
     "transmission\n\n# Arguments\n* `period_ms` - Transmission period in milliseconds. None "
     "stops periodic SYNC"),
    ("nmt_set_period", "($self, period_ms, cmd=None, node_id=None)", "Configure periodic NMT "
     "command transmission\n\n# Arguments\n* `period_ms` - Transmission period in "
     "milliseconds\n* `cmd` - Optional NMT command to send periodically. None stops periodic "
     "transmission\n* `node_id` - Target node ID for command (required if cmd is specified)"),
]


def test_method_table_and_docstrings():
    names = [n for n in vars(KivCO) if not n.startswith("_")]
    assert names == [m[0] for m in METHODS]
    for name, signature, doc in METHODS:
        method = getattr(KivCO, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__ == doc, name


MEMBERS = [("StartRemoteNode", 1), ("StopRemoteNode", 2), ("EnterPreOperational", 128),
           ("ResetNode", 129), ("ResetCommunication", 130)]


def test_nmt_cmd_members():
    assert [n for n in vars(NmtCmd) if not n.startswith("_")] == [m[0] for m in MEMBERS]
    for name, value in MEMBERS:
        member = getattr(NmtCmd, name)
        assert member is getattr(NmtCmd, name)
        assert int(member) == value
        assert repr(member) == str(member) == "{}".format(member) == "NmtCmd." + name
        assert type(member) is NmtCmd and not isinstance(member, int)
        assert bool(member)


class RaisingIndex:
    def __index__(self):
        raise ValueError("no index")


class Index:
    def __index__(self):
        return 129


@pytest.mark.parametrize("other, equal", [
    (129, True), (128, False), (Index(), True), (True, False), (2.0, False),
    ("NmtCmd.ResetNode", False), (None, False), (RaisingIndex(), False), (2 ** 70, False),
    (NmtCmd.ResetNode, True), (NmtCmd.ResetCommunication, False),
])
def test_nmt_cmd_equality(other, equal):
    member = NmtCmd.ResetNode
    assert (member == other) is equal
    assert (other == member) is equal
    assert (member != other) is (not equal)


def test_nmt_cmd_rejects_what_it_does_not_have():
    start, stop = NmtCmd.StartRemoteNode, NmtCmd.StopRemoteNode
    assert (start == True) is True  # a bool converts to its integer value
    assert 129 in [NmtCmd.ResetNode]
    for attempt in [lambda: start < stop, lambda: start < 2, lambda: sorted([stop, start]),
                    lambda: hash(start), lambda: {start}, lambda: {start: 1},
                    lambda: operator.index(start), lambda: [1, 2, 3][start],
                    lambda: list(NmtCmd), lambda: NmtCmd["ResetNode"], lambda: NmtCmd(1)]:
        with pytest.raises(TypeError):
            attempt()
    with pytest.raises(AttributeError):
        start.foo = 1
    with pytest.raises(AttributeError):
        del start.foo


def test_abort_exceptions_are_not_module_attributes():
    names = set(dir(kiv_canopen))
    assert not {"PanicException", "TaskAborted"} & names
