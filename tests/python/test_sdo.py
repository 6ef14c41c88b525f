"""sdo_upload and sdo_download against the simulated node."""
import asyncio
import os
import socket
import struct
import subprocess
import sys
import time

import pytest

from conftest import BUILD, frame, frames_until_marker, recv, run, started

DEVICE_TYPE = b"\x91\x01\x0f\x00"
# What a transfer to a node that never answers ends with: the link gets each request back, and
# when that comes after the attempt's 20 ms (a loaded machine), the attempt counts as one that
# saw traffic but no answer.
UNANSWERED = ("Timeout(Elapsed(()))", "SdoRetryError(3)")


def test_transfers(sdo_node):
    sdo_node(1)
    sdo_node(5)
    sdo_node(127)

    async def main():
        kivco = await started()
        assert await kivco.sdo_upload(5, 0x1000, 0) == DEVICE_TYPE
        assert await kivco.sdo_upload(1, 0x1018, 4) == (1001).to_bytes(4, "little")
        assert await kivco.sdo_upload(node_id=127, index=0x1018, subindex=4) == \
            (1127).to_bytes(4, "little")
        assert await kivco.sdo_upload(5, 0x1008, 0) == b"kiv sdo_node"  # segmented
        for value in (b"\x01\x02", b"\xaa" * 4, b"segmented value"):
            assert await kivco.sdo_download(5, 0x2000, 0, value) is None
            assert await kivco.sdo_upload(5, 0x2000, 0) == value
    run(main())


def test_empty_values(sdo_node):
    sdo_node(5, "--entry", "0x2001 0 -")

    async def main():
        kivco = await started()
        assert await kivco.sdo_upload(5, 0x2001, 0) == b""
        with pytest.raises(Exception) as e:
            await kivco.sdo_download(5, 0x2000, 0, b"")
        assert type(e.value).__name__ == "TaskAborted"
        assert str(e.value).endswith("wrong size")
        assert not isinstance(e.value, RuntimeError)
        # Nothing went out for it, and the node's client is free again.
        assert await kivco.sdo_upload(5, 0x1000, 0) == DEVICE_TYPE
    run(main())


WRONG_ANSWER = 'SdoWrongAnswer("{}: SdoResponse {{ cmd: Flags(S_4), resp: Abort(AbortResponse ' \
               '{{ index: {}, subindex: 0, reason: {} }}) }}")'


def test_failures(sdo_node):
    sdo_node(5)
    sdo_node(7)
    sdo_node(6, "--raw", "4000100000000000")  # an initiate answer with neither e nor s

    async def main():
        kivco = await started()
        results = []
        for call in (lambda: kivco.sdo_upload(5, 0x1001, 0),
                     lambda: kivco.sdo_download(7, 0x1000, 0, b"\x01"),
                     lambda: kivco.sdo_upload(6, 0x1000, 0)):
            with pytest.raises(RuntimeError) as e:
                await call()
            results.append(str(e.value))
        began = time.monotonic()
        with pytest.raises(RuntimeError) as e:
            await kivco.sdo_upload(9, 0x1000, 0)
        results.append((str(e.value), time.monotonic() - began))
        requests = [f for f in await frames_until_marker(kivco) if f[0] == 0x609]
        return results, requests
    results, requests = run(main())
    assert results[0] == WRONG_ANSWER.format(
        "initiate_upload expected InitiateUpload but", 4097, "ObjectDoesNotExistInObjectDictionary")
    assert results[1] == WRONG_ANSWER.format(
        "initiate_download_expedited: expected InitiateDownload but", 4096,
        "AttemptToWriteReadOnlyObject")
    assert results[2] == \
        'SdoWrongAnswer("resp EXPEDITED=0 but SIZE_SPECIFIED=0. Not supported: Flags(S_2)")'
    text, seconds = results[3]
    assert text in UNANSWERED and 0.05 <= seconds < 2
    assert len(requests) == 3 and len(set(requests)) == 1


def test_one_node_serialised_two_nodes_side_by_side(sdo_node):
    # Prompt nodes and a silent one: the order shows without any answer that must come within
    # a margin (on a loaded machine a late answer makes the client repeat its request, and the
    # node aborts a repeated segment request).
    sdo_node(5)
    sdo_node(6)
    sdo_node(7, "--silent")
    initiate_upload_1000 = bytes([0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0])

    async def main():
        kivco = await started()

        await frames_until_marker(kivco)  # forget the frames of the start
        same = await asyncio.gather(kivco.sdo_upload(5, 0x1008, 0),
                                    kivco.sdo_upload(5, 0x1000, 0))
        assert same == [b"kiv sdo_node", DEVICE_TYPE]
        same_frames = [f for f in await frames_until_marker(kivco) if f[0] in (0x605, 0x585)]

        other = await asyncio.gather(kivco.sdo_upload(7, 0x1000, 0),
                                     kivco.sdo_upload(6, 0x1008, 0), return_exceptions=True)
        other_cobs = [f[0] for f in await frames_until_marker(kivco)]
        return same_frames, other, other_cobs

    same_frames, other, other_cobs = run(main())
    # The second transfer's request goes out after the segmented upload's three exchanges
    # (initiate, two segments) have all been answered: the client is held for a whole transfer,
    # not one exchange.
    requests = [data for cob, data in same_frames if cob == 0x605]
    assert requests == [bytes([0x40, 0x08, 0x10, 0, 0, 0, 0, 0]), bytes([0x60] + [0] * 7),
                        bytes([0x70] + [0] * 7), initiate_upload_1000]
    second = same_frames.index((0x605, initiate_upload_1000))
    assert [cob for cob, _ in same_frames[:second]].count(0x585) >= 3
    assert [cob for cob, _ in same_frames].count(0x585) == 4
    # The silent node's three attempts take 40 ms or more; the other node's transfer starts
    # before its last attempt.
    assert str(other[0]) in UNANSWERED
    assert other[1] == b"kiv sdo_node"
    assert other_cobs.count(0x607) == 3
    last_607 = len(other_cobs) - 1 - other_cobs[::-1].index(0x607)
    assert other_cobs.index(0x606) < last_607


def test_never_awaited_transfer_still_runs(sdo_node):
    sdo_node(5)

    async def main():
        kivco = await started()
        download = kivco.sdo_download(5, 0x2000, 0, b"\x42")
        await asyncio.sleep(0.2)
        assert await kivco.sdo_upload(5, 0x2000, 0) == b"\x42"
        # It has ended without an await. A loaded machine may have held the node's answer back
        # past the client's attempts; the node has written the value all the same.
        assert download.done()
        assert download.exception() is None or str(download.exception()) in UNANSWERED
    run(main())


def test_cancel_a_transfer_waiting_for_the_node(sdo_node):
    # A node that never answers: the first transfer holds its client for three attempts of
    # 20 ms each, however loaded the machine, and ends as it would have without the cancel.
    sdo_node(5, "--silent")
    initiate_upload_1000 = bytes([0x40, 0x00, 0x10, 0x00])
    initiate_upload_2000 = (0x605, bytes([0x40, 0x00, 0x20, 0x00]) + bytes(4))

    async def main():
        kivco = await started()
        first = asyncio.ensure_future(kivco.sdo_upload(5, 0x2000, 0))
        # Only once the first transfer's request is on the bus does it surely hold the node.
        while frame(recv(kivco)) != initiate_upload_2000:
            pass
        waiting = kivco.sdo_upload(5, 0x1000, 0)
        await asyncio.sleep(0.005)
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
        with pytest.raises(RuntimeError) as e:
            await first
        assert str(e.value) in UNANSWERED
        requests = [f for f in await frames_until_marker(kivco) if f[0] == 0x605]
        assert requests == [initiate_upload_2000] * 2  # the first's other two attempts only
        # The client is free again: the next transfer makes its three attempts.
        with pytest.raises(RuntimeError) as e:
            await kivco.sdo_upload(5, 0x1000, 0)
        assert str(e.value) in UNANSWERED
        requests = [f for f in await frames_until_marker(kivco) if f[0] == 0x605]
        assert [bytes(f[1][:4]) for f in requests] == [initiate_upload_1000] * 3
    run(main())


async def every_request_answered(kivco, requests_seen, node=5):
    """Returns once node `node` has answered every request on the bus (`requests_seen` of them
    were read from `kivco` already) and then a look at the bus finds it quiet: a transfer that
    took the last answer would have sent its next request before the look's own frame."""
    outstanding = requests_seen
    while True:
        cobs = [cob for cob, _ in await frames_until_marker(kivco)]
        requests, answers = cobs.count(0x600 + node), cobs.count(0x580 + node)
        if outstanding == 0 and requests == answers == 0:
            return
        outstanding += requests - answers


async def upload_answered(kivco, node, index, subindex, tries=5):
    """An upload, made again while it ends unanswered (a loaded machine may hold a node back for
    longer than the client's three attempts); any other failure ends it at once."""
    for _ in range(tries - 1):
        try:
            return await kivco.sdo_upload(node, index, subindex)
        except RuntimeError as e:
            if str(e) not in UNANSWERED:
                raise
    return await kivco.sdo_upload(node, index, subindex)


def test_cancel_a_transfer_in_progress_releases_the_node(sdo_node):
    # The node answers 5 ms late, so the segmented upload is cancelled while it waits for one of
    # the node's answers.
    sdo_node(5, "--delay", "5")
    initiate_upload_1008 = (0x605, bytes([0x40, 0x08, 0x10, 0x00]) + bytes(4))

    async def main():
        kivco = await started()
        running = kivco.sdo_upload(5, 0x1008, 0)
        # Once its request is on the bus the transfer holds the node's client.
        while frame(recv(kivco)) != initiate_upload_1008:
            pass
        running.cancel()
        # However late a loaded machine lets the node answer, the discarded transfer's last
        # answer comes before the next transfer starts.
        await every_request_answered(kivco, requests_seen=1)
        # The node's client is free again, and that answer is not taken for the next one's.
        assert await upload_answered(kivco, 5, 0x1000, 0) == DEVICE_TYPE
    run(main())


VENDOR_ID = bytes.fromhex("bc0a0000")


def library_endpoint(simnet):
    """The path of the one receive endpoint this process's link holds on can0."""
    directory = os.path.join(simnet, "can0")
    [name] = [e for e in os.listdir(directory) if e.startswith("ep-%d-" % os.getpid())]
    return os.path.join(directory, name)


def test_an_answer_waiting_before_the_request_is_not_its_answer(sdo_node, simnet):
    # Another value for the same entry, already in the link's receive socket when the request
    # goes out: only what follows the request's own frame on the bus may answer it.
    sdo_node(5)
    stale = struct.pack("=IB3x8s", 0x585, 8, bytes.fromhex("4318100111223344"))

    async def main():
        kivco = await started()
        endpoint = library_endpoint(simnet)
        outcomes = {}
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as peer:
            for _ in range(200):
                peer.sendto(stale, endpoint)
                try:
                    got = (await kivco.sdo_upload(5, 0x1018, 1)).hex()
                except RuntimeError as e:
                    got = str(e)
                outcomes[got] = outcomes.get(got, 0) + 1
        return outcomes
    outcomes = run(main(), timeout=120)
    print("stale answer in the socket before each of 200 uploads:", outcomes)
    # A loaded machine may let a call fail; none may return the waiting frame's value.
    assert set(outcomes) <= {VENDOR_ID.hex()} | set(UNANSWERED), outcomes
    assert outcomes.get(VENDOR_ID.hex(), 0) >= 180, outcomes


def test_transfers_under_a_flood_of_random_frames():
    # scripts/soak's flood, short: random frames, most on 0x585, while transfers of every kind
    # run. Transfers may fail; a wrong value that SDO could have told apart fails the run.
    soak = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "soak")
    done = subprocess.run([sys.executable, soak, "1000", "--flood", "--build", BUILD],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
    print(done.stdout)
    assert done.returncode == 0, done.stdout
    assert "soak: passed" in done.stdout
