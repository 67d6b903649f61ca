"""An independent answering peer for the native peer connection's tests.

Reads one JSON line on stdin: {"offer": <sdp>, "candidates": [<candidate line>, ...]}.
Answers it, opens no data channel of its own, reports every data channel the
offerer opens, and sends the first binary message that arrives on "bulk.0"
back on the same channel. Writes JSON lines on stdout:
  {"answer": <sdp>}
  {"channel": {"label", "protocol", "ordered", "max_retransmits", "max_lifetime"}}
  {"echoed": <byte count>}
Ends when stdin closes. Run with Debian's python3-aiortc (/usr/bin/python3).
"""

import asyncio
import json
import sys

import aioice.ice
from aiortc import RTCPeerConnection, RTCSessionDescription

# aioice leaves loopback out of its host addresses; in a namespace that has
# only loopback there would be no candidate at all.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []


def emit(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


def with_candidates(sdp, candidates):
    """Puts trickled candidates into the offer's (single) media section."""
    lines = [line for line in sdp.replace("\r\n", "\n").split("\n") if line]
    lines += ["a=" + c for c in candidates]
    lines.append("a=end-of-candidates")
    return "\r\n".join(lines) + "\r\n"


async def main():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    request = json.loads(await reader.readline())
    pc = RTCPeerConnection()
    echoed = False

    @pc.on("datachannel")
    def on_datachannel(channel):
        emit({"channel": {
            "label": channel.label,
            "protocol": channel.protocol,
            "ordered": channel.ordered,
            "max_retransmits": channel.maxRetransmits,
            "max_lifetime": channel.maxPacketLifeTime,
        }})

        @channel.on("message")
        def on_message(message):
            nonlocal echoed
            if channel.label == "bulk.0" and isinstance(message, bytes) and not echoed:
                echoed = True
                channel.send(message)
                emit({"echoed": len(message)})

    offer = with_candidates(request["offer"], request.get("candidates", []))
    await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
    await pc.setLocalDescription(await pc.createAnswer())
    emit({"answer": pc.localDescription.sdp})

    while await reader.readline():
        pass
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main())
