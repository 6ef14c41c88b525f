"""sdo_upload and sdo_download against the simulated node."""
import asyncio
import time
import warnings

import pytest

from conftest import frame, frames_until_marker, recv, run, started

DEVICE_TYPE = b"\x91\x01\x0f\x00"


def test_transfers(sdo_node):
    sdo_node(5)
    sdo_node(127)

    async def main():
        kivco = await started()
        assert await kivco.sdo_upload(5, 0x1000, 0) == DEVICE_TYPE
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
    assert text == "Timeout(Elapsed(()))" and 0.05 <= seconds < 2
    assert len(requests) == 3 and len(set(requests)) == 1


def test_one_node_serialised_two_nodes_side_by_side(sdo_node):
    sdo_node(5, "--delay", "5")
    sdo_node(6, "--delay", "5")

    async def main():
        kivco = await started()

        async def same_node():
            await frames_until_marker(kivco)  # forget the frames of earlier rounds
            same = await asyncio.gather(kivco.sdo_upload(5, 0x1008, 0),
                                        kivco.sdo_upload(5, 0x1000, 0))
            assert same == [b"kiv sdo_node", DEVICE_TYPE]
            return [f[0] for f in await frames_until_marker(kivco) if f[0] in (0x605, 0x585)]

        # On a loaded machine a delayed answer can miss the client's 20 ms, and the repeated
        # request then shows nothing about the order: such a round, whose values were right
        # all the same, is played again once the late answers are in, and counted.
        replays = 0
        while True:
            cobs = await same_node()
            if cobs.count(0x605) == 4 or replays == 4:
                break
            replays += 1
            await asyncio.sleep(0.1)
        if replays:
            warnings.warn("same-node round played %d more times: requests repeated" % replays)
        # The second transfer's request follows the first transfer's last answer.
        assert cobs == [0x605, 0x585] * 4

        async def two_nodes():
            await frames_until_marker(kivco)
            other = await asyncio.gather(kivco.sdo_upload(5, 0x1008, 0),
                                         kivco.sdo_upload(6, 0x1008, 0))
            assert other == [b"kiv sdo_node"] * 2
            return [f[0] for f in await frames_until_marker(kivco)]

        cobs = await two_nodes()
        # Each node's first request goes out before the other node's last answer.
        last = {cob: i for i, cob in enumerate(cobs)}
        assert cobs.index(0x606) < last[0x585] and cobs.index(0x605) < last[0x586]
    run(main())


def test_never_awaited_transfer_still_runs(sdo_node):
    sdo_node(5)

    async def main():
        kivco = await started()
        kivco.sdo_download(5, 0x2000, 0, b"\x42")
        await asyncio.sleep(0.2)
        assert await kivco.sdo_upload(5, 0x2000, 0) == b"\x42"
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
        assert str(e.value) == "Timeout(Elapsed(()))"
        requests = [f for f in await frames_until_marker(kivco) if f[0] == 0x605]
        assert requests == [initiate_upload_2000] * 2  # the first's other two attempts only
        # The client is free again: the next transfer makes its three attempts.
        with pytest.raises(RuntimeError) as e:
            await kivco.sdo_upload(5, 0x1000, 0)
        assert str(e.value) == "Timeout(Elapsed(()))"
        requests = [f for f in await frames_until_marker(kivco) if f[0] == 0x605]
        assert [bytes(f[1][:4]) for f in requests] == [initiate_upload_1000] * 3
    run(main())


def test_cancel_a_transfer_in_progress_releases_the_node(sdo_node):
    sdo_node(5, "--delay", "5")

    async def main():
        kivco = await started()
        running = kivco.sdo_upload(5, 0x1008, 0)
        await asyncio.sleep(0.007)
        running.cancel()
        await asyncio.sleep(0.1)
        # The node's client is free again, and the discarded transfer's last answer, which has
        # come meanwhile, is not taken for the next one's.
        assert await kivco.sdo_upload(5, 0x1000, 0) == DEVICE_TYPE
    run(main())
