"""A short tour of kiv_canopen: read a node's identity, write and read back a value, start the
node, send SYNC for a second and show the frames seen on the bus.

    python3 examples/demo.py [INTERFACE [NODE_ID]]      (defaults: can0 5)
"""
import asyncio
import sys
import time

from kiv_canopen import KivCO, NmtCmd


def u32(data):
    return int.from_bytes(data, "little")


async def first_answer(canopen, node, seconds=5):
    """The node's device type (0x1000), asked again until the node answers or `seconds` have
    passed: right after the start the link may still be reopening its sockets, and on a busy
    machine a first exchange may take longer than the client waits."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            return await canopen.sdo_upload(node, 0x1000, 0)
        except RuntimeError:
            if time.monotonic() >= deadline:
                raise
            await asyncio.sleep(0.1)


async def main(interface, node):
    canopen = await KivCO.start(interface)  # add a bit rate to set one: start("can0", 500000)

    device_type = await first_answer(canopen, node)
    print("node %d: device type 0x%08X" % (node, u32(device_type)))
    identity = ["vendor id", "product code", "revision", "serial number"]
    for subindex, name in enumerate(identity, start=1):
        value = await canopen.sdo_upload(node, 0x1018, subindex)
        print("  identity %-13s 0x%08X" % (name, u32(value)))
    name = await canopen.sdo_upload(node, 0x1008, 0)  # longer than 4 bytes: segmented
    print("  device name %r" % name.decode())

    await canopen.sdo_download(node, 0x2000, 0, (1234).to_bytes(4, "little"))
    print("wrote 1234 to 0x2000, read back %d" % u32(await canopen.sdo_upload(node, 0x2000, 0)))

    try:
        await canopen.sdo_upload(node, 0x6000, 0)
    except RuntimeError as error:
        print("reading 0x6000 fails: %s" % error)

    await canopen.nmt_send(NmtCmd.StartRemoteNode, node)
    print("NMT: start node %d" % node)

    canopen.sync_set_period(100)
    await asyncio.sleep(1)
    canopen.sync_set_period(None)
    await canopen.send(0x7FF, b"end")  # a frame of our own, to know where to stop reading
    print("SYNC every 100 ms for one second, then stopped")
    return canopen


def show_frames(canopen):
    # recv_blocking returns every frame received since the start, ours included, in order.
    print("frames seen on the bus:")
    while True:
        msg = canopen.recv_blocking()
        print("  %03X [%d] %s" % (msg.cob, len(msg.data), msg.data.hex(" ")))
        if msg.cob == 0x7FF:
            break


if __name__ == "__main__":
    interface = sys.argv[1] if len(sys.argv) > 1 else "can0"
    node = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    show_frames(asyncio.run(main(interface, node)))
