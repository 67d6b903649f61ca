"""An independent agent end of the peer link, for the link's tests.

It shares no code with the client: the WebRTC stack is Debian's python3-aiortc,
Ed25519 is python3-nacl (libsodium, strict verification), and the transport.v1
messages are read and written by the small protobuf codec below.

Protocol on its standard input and output, one JSON object a line:
  in   {"offer": <sdp>, "candidates": [<candidate line>, ...],
        "scope": {"issuer", "machine_id", "session_id", "participant_id",
                  "peer_connection_id": <hex>, "participant_authorization_sha256": <hex>},
        "service_key": {"key_id", "public_key": <hex>},
        "agent_seed": <hex of the 32-byte Ed25519 seed>,
        "tamper": <optional: "attestation">}
  out  {"answer": <sdp>}
  in   {"authorization": {"key_id", "authorization": <hex>, "signature": <hex>}}
  out  {"channel": {"label", "protocol", "ordered", "max_retransmits", "max_lifetime"}}  per data channel
  out  {"greeted": {"epoch", "peer_public_key": <hex>, "max_message_size", "initial_max_data",
                    "max_datagram_size"}}
  out  {"echoed": <byte count>}   the first binary message on "bulk.0" after the greeting, sent back
  out  {"renewed": <hex>}          the bytes of a renewed PeerAuthorization passed on over "binding"
  out  {"refused": <text>}         a check failed; the agent stops greeting
Ends when its standard input closes. Run with /usr/bin/python3.
"""

import asyncio
import hashlib
import json
import os
import sys
import time

import aioice.ice
import nacl.exceptions
import nacl.signing
from aiortc import RTCPeerConnection, RTCSessionDescription

# aioice leaves loopback out of its host addresses; in a namespace that has
# only loopback there would be no candidate at all.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []

LANES = ["binding", "input", "metadata", "interactive.0", "interactive.1",
         "bulk.0", "bulk.1", "bulk.2", "bulk.3", "media.0", "media.1", "media.2", "media.3", "realtime"]
HELLO_SCOPE = b"marquen.norla.transport.v1.Hello"
AUTHORIZATION_SCOPE = b"marquen.norla.transport.v1.PeerAuthorization"
ROLE_PARTICIPANT = 1
ROLE_AGENT = 2
UNIX_TO_1601 = 116444736000000000  # 100-ns steps from 1601-01-01 to 1970-01-01
LAST_SECOND = 253402300799  # the last second of the year 9999


class Refused(Exception):
    pass


# --- protobuf wire format --------------------------------------------------

VARINT, I64, LEN, SGROUP, EGROUP, I32 = 0, 1, 2, 3, 4, 5


def read_varint(buf, at):
    value = 0
    for i in range(10):
        if at >= len(buf):
            raise Refused("truncated varint")
        byte = buf[at]
        at += 1
        value |= (byte & 0x7F) << (7 * i)
        if byte < 0x80:
            return value & 0xFFFFFFFFFFFFFFFF, at
    raise Refused("varint longer than 10 bytes")


def skip(buf, at, wire, field, depth):
    if wire == VARINT:
        return read_varint(buf, at)[1]
    if wire == I64 or wire == I32:
        size = 8 if wire == I64 else 4
        if at + size > len(buf):
            raise Refused("truncated fixed field")
        return at + size
    if wire == LEN:
        size, at = read_varint(buf, at)
        if at + size > len(buf):
            raise Refused("length past the end")
        return at + size
    if wire == SGROUP:
        if depth >= 100:
            raise Refused("nested too deep")
        while True:
            key, at = read_varint(buf, at)
            inner_field, inner_wire = key >> 3, key & 7
            if inner_wire == EGROUP:
                if inner_field != field:
                    raise Refused("group end")
                return at
            at = skip(buf, at, inner_wire, inner_field, depth + 1)
    raise Refused("group end")


def fields(buf, schema, messages=(), depth=0):
    """The known fields of one message as {number: value}: the last value of a
    scalar, the concatenated bytes of a repeated nested message (which decode
    as their merge). `schema` maps a field number to its wire type; `messages`
    names the fields that hold nested messages."""
    if depth > 100:
        raise Refused("nested too deep")
    out = {}
    at = 0
    while at < len(buf):
        key, at = read_varint(buf, at)
        field, wire = key >> 3, key & 7
        if key > 0xFFFFFFFF or wire > 5 or field == 0:
            raise Refused("bad key")
        if field not in schema:
            at = skip(buf, at, wire, field, depth)
            continue
        if wire != schema[field]:
            raise Refused("wire type of field %d" % field)
        if wire == VARINT:
            out[field], at = read_varint(buf, at)
        else:
            size, at = read_varint(buf, at)
            if at + size > len(buf):
                raise Refused("length past the end")
            value = bytes(buf[at:at + size])
            out[field] = out.get(field, b"") + value if field in messages else value
            at += size
    return out


def varint(value):
    value &= 0xFFFFFFFFFFFFFFFF
    out = bytearray()
    while True:
        if value < 0x80:
            out.append(value)
            return bytes(out)
        out.append((value & 0x7F) | 0x80)
        value >>= 7


def put_varint(field, value):
    return varint(field << 3 | VARINT) + varint(value) if value else b""


def put_bytes(field, value, always=False):
    if not value and not always:
        return b""
    return varint(field << 3 | LEN) + varint(len(value)) + value


# --- transport.v1 messages --------------------------------------------------

HELLO_FIELDS = {1: LEN, 2: VARINT, 3: VARINT, 4: LEN, 5: LEN, 6: LEN, 7: LEN, 8: LEN,
                9: VARINT, 10: VARINT, 11: VARINT, 12: LEN}


def decode_packet(buf):
    """(case number, payload bytes) of a Packet's oneof; (None, b"") when unset.
    A later case replaces an earlier one of another number."""
    case, payload = None, b""
    at = 0
    while at < len(buf):
        key, at = read_varint(buf, at)
        field, wire = key >> 3, key & 7
        if key > 0xFFFFFFFF or wire > 5 or field == 0:
            raise Refused("packet")
        if 1 <= field <= 6:
            if wire != LEN:
                raise Refused("packet")
            size, at = read_varint(buf, at)
            if at + size > len(buf):
                raise Refused("packet")
            body = bytes(buf[at:at + size])
            payload = payload + body if case == field else body
            case = field
            at += size
        else:
            at = skip(buf, at, wire, field, 0)
    return case, payload


def decode_hello(buf):
    f = fields(buf, HELLO_FIELDS)
    return {
        "peer_connection_id": f.get(1, b""),
        "participant_id": f.get(2, 0),
        "epoch": f.get(3, 0),
        "challenge": f.get(4, b""),
        "response": f.get(5, b""),
        "authorization_sha256": f.get(6, b""),
        "public_key": f.get(7, b""),
        "dtls_attestation": f.get(8, b""),
        "max_message_size": f.get(9, 0) & 0xFFFFFFFF,
        "initial_max_data": f.get(10, 0),
        "max_datagram_size": f.get(11, 0) & 0xFFFFFFFF,
        "instance_id": f.get(12, b""),
    }


def encode_hello_packet(h):
    hello = b"".join([
        put_bytes(1, h["peer_connection_id"]),
        put_varint(2, h["participant_id"]),
        put_varint(3, h["epoch"]),
        put_bytes(4, h["challenge"]),
        put_bytes(5, h["response"]),
        put_bytes(6, h["authorization_sha256"]),
        put_bytes(7, h["public_key"]),
        put_bytes(8, h["dtls_attestation"]),
        put_varint(9, h["max_message_size"]),
        put_varint(10, h["initial_max_data"]),
        put_varint(11, h["max_datagram_size"]),
        put_bytes(12, h["instance_id"]),
    ])
    return put_bytes(1, hello, always=True)


def timestamp(buf):
    """A google.protobuf.Timestamp in 100-ns steps since 1601, checked."""
    f = fields(buf, {1: VARINT, 2: VARINT}, depth=1)
    seconds = f.get(1, 0)
    if seconds >= 1 << 63:
        seconds -= 1 << 64
    nanos = f.get(2, 0) & 0xFFFFFFFF
    if nanos >= 1 << 31:
        nanos -= 1 << 32
    if not 0 <= seconds <= LAST_SECOND or not 0 <= nanos <= 999999999:
        raise Refused("time")
    return seconds * 10000000 + nanos // 100 + UNIX_TO_1601


def verify_authorization(key_id, body, signature, scope, service_key):
    """The agent's check of a PeerAuthorization the service signed."""
    if not 1 <= len(body) <= 65536:
        raise Refused("authorization scope")
    try:
        if key_id != service_key["key_id"]:
            raise nacl.exceptions.BadSignatureError()
        nacl.signing.VerifyKey(bytes.fromhex(service_key["public_key"])).verify(
            AUTHORIZATION_SCOPE + b"\0" + body, signature)
    except (nacl.exceptions.BadSignatureError, ValueError):
        raise Refused("authorization signature")
    try:
        f = fields(body, {1: LEN, 2: LEN, 3: LEN, 4: VARINT, 5: LEN, 6: LEN, 7: LEN, 8: LEN,
                          9: LEN, 10: LEN, 11: LEN}, messages=(9, 10, 11))
    except Refused:
        raise Refused("authorization encoding")
    text = lambda n: f.get(n, b"").decode("utf-8", "replace")
    if (text(1) != scope["issuer"] or text(2) != scope["machine_id"] or text(3) != scope["session_id"]
            or f.get(4, 0) != scope["participant_id"]
            or f.get(5, b"") != bytes.fromhex(scope["peer_connection_id"])
            or f.get(8, b"") != bytes.fromhex(scope["participant_authorization_sha256"])):
        raise Refused("authorization scope")
    if not all(n in f for n in (9, 10, 11)):
        raise Refused("time")
    issued, expires, lease = timestamp(f[9]), timestamp(f[10]), timestamp(f[11])
    now = int(time.time() * 10000000) + UNIX_TO_1601
    if not (issued < lease <= issued + 30 * 10000000 and issued <= now + 5 * 10000000
            and lease <= expires and now < lease):
        raise Refused("lease")
    if len(f.get(6, b"")) != 32 or len(f.get(7, b"")) != 32:
        raise Refused("fingerprint")
    return {"participant_fingerprint": f[6], "agent_fingerprint": f[7], "lease": lease,
            "sha256": hashlib.sha256(body).digest()}


def sdp_fingerprint(sdp):
    found = None
    for line in sdp.replace("\r\n", "\n").split("\n"):
        if line.startswith("a=fingerprint:"):
            if found is not None:
                raise Refused("several fingerprints")
            algorithm, _, value = line[len("a=fingerprint:"):].partition(" ")
            if algorithm != "sha-256":
                raise Refused("fingerprint hash")
            found = bytes.fromhex(value.replace(":", ""))
            if len(found) != 32:
                raise Refused("fingerprint")
    if found is None:
        raise Refused("no fingerprint")
    return found


def attestation_message(peer_connection_id, participant_id, role, fingerprint):
    return (HELLO_SCOPE + b"\0" + peer_connection_id + participant_id.to_bytes(8, "big")
            + bytes([role]) + fingerprint)


# --- the greeting, agent end -------------------------------------------------

class Greeting:
    def __init__(self, scope, key, tamper):
        self.id = bytes.fromhex(scope["peer_connection_id"])
        self.participant_id = scope["participant_id"]
        self.key = key
        self.tamper = tamper
        self.instance_id = os.urandom(16)
        self.challenge = os.urandom(32)
        self.epoch = None
        self.authorization = None
        self.lease = None
        self.local_fingerprint = None
        self.attestation = None
        self.buffered = []
        self.peer = None
        self.peer_challenge = None
        self.peer_answered = False
        self.greeting_sent = False
        self.answer_sent = False
        self.binding_open = False

    def set_local_fingerprint(self, fingerprint):
        self.local_fingerprint = fingerprint
        signature = self.key.sign(attestation_message(self.id, self.participant_id, ROLE_AGENT, fingerprint)).signature
        if self.tamper == "attestation":
            signature = bytes([signature[0] ^ 1]) + signature[1:]
        self.attestation = signature

    def accept_authorization(self, record, remote_fingerprint):
        if record["agent_fingerprint"] != self.local_fingerprint or \
                record["participant_fingerprint"] != remote_fingerprint:
            raise Refused("fingerprint")
        self.authorization = record
        self.lease = record["lease"]
        due = self.due()
        buffered, self.buffered = self.buffered, []
        for hello in buffered:
            due += self.verify(hello)
        return due

    def renew(self, record):
        """A renewal passed on over the link: same certificates, a later lease.
        The Hellos keep the digest of the first authorization."""
        if self.authorization is None:
            raise Refused("renewal before authorization")
        if record["participant_fingerprint"] != self.authorization["participant_fingerprint"] or \
                record["agent_fingerprint"] != self.authorization["agent_fingerprint"] or record["lease"] <= self.lease:
            raise Refused("renewal")
        self.lease = record["lease"]

    def hello(self, response):
        return {
            "peer_connection_id": self.id, "participant_id": self.participant_id, "epoch": self.epoch,
            "challenge": self.challenge, "response": response,
            "authorization_sha256": self.authorization["sha256"],
            "public_key": bytes(self.key.verify_key), "dtls_attestation": self.attestation,
            "max_message_size": 1048576, "initial_max_data": 65536, "max_datagram_size": 1100,
            "instance_id": self.instance_id,
        }

    def due(self):
        out = []
        if not (self.authorization and self.attestation and self.binding_open and self.epoch is not None):
            return out
        if not self.greeting_sent:
            self.greeting_sent = True
            out.append(self.hello(b""))
        if self.peer_challenge and not self.answer_sent:
            self.answer_sent = True
            out.append(self.hello(self.peer_challenge))
        return out

    def verify(self, h):
        if self.epoch is None:
            self.epoch = h["epoch"]
        if self.authorization is None:
            if len(self.buffered) < 2:
                self.buffered.append(h)
                return []
            raise Refused("hellos before authorization")
        if h["peer_connection_id"] != self.id:
            raise Refused("hello scope: peer_connection_id")
        if h["participant_id"] != self.participant_id:
            raise Refused("hello scope: participant_id")
        if h["epoch"] != self.epoch:
            raise Refused("hello scope: epoch")
        if h["authorization_sha256"] != self.authorization["sha256"]:
            raise Refused("hello scope: authorization_sha256")
        if len(h["challenge"]) != 32:
            raise Refused("challenge")
        if len(h["public_key"]) != 32:
            raise Refused("public key")
        if len(h["instance_id"]) != 16:
            raise Refused("owner")
        if len(h["dtls_attestation"]) != 64:
            raise Refused("attestation signature")
        try:
            nacl.signing.VerifyKey(h["public_key"]).verify(
                attestation_message(self.id, h["participant_id"], ROLE_PARTICIPANT,
                                    self.authorization["participant_fingerprint"]),
                h["dtls_attestation"])
        except (nacl.exceptions.BadSignatureError, ValueError, nacl.exceptions.CryptoError):
            raise Refused("attestation signature")
        if h["max_message_size"] == 0 or h["initial_max_data"] == 0:
            raise Refused("hello limits")
        if self.peer and (self.peer["public_key"] != h["public_key"] or self.peer["instance_id"] != h["instance_id"]):
            raise Refused("hello changed")
        self.peer = h
        if not h["response"]:
            if self.peer_challenge is not None:
                raise Refused("second greeting")
            self.peer_challenge = h["challenge"]
        else:
            if self.peer_answered or self.peer_challenge is None or h["challenge"] != self.peer_challenge \
                    or h["response"] != self.challenge:
                raise Refused("challenge answer")
            self.peer_answered = True
        return self.due()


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
    key = nacl.signing.SigningKey(bytes.fromhex(request["agent_seed"]))
    greeting = Greeting(request["scope"], key, request.get("tamper"))
    pc = RTCPeerConnection()
    channels = {}
    state = {"failed": False, "greeted": False, "echoed": False}

    def fail(error):
        if not state["failed"]:
            state["failed"] = True
            emit({"refused": str(error)})

    def send_hellos(hellos):
        for h in hellos:
            channels["binding"].send(encode_hello_packet(h))

    def check_complete():
        if state["greeted"] or not (greeting.peer_answered and greeting.answer_sent):
            return
        if not all(label in channels and channels[label].readyState == "open" for label in LANES):
            return
        state["greeted"] = True
        emit({"greeted": {"epoch": greeting.epoch, "peer_public_key": greeting.peer["public_key"].hex(),
                          "max_message_size": greeting.peer["max_message_size"],
                          "initial_max_data": greeting.peer["initial_max_data"],
                          "max_datagram_size": greeting.peer["max_datagram_size"]}})

    def on_binding(message):
        if state["failed"] or not isinstance(message, bytes):
            return
        try:
            case, payload = decode_packet(message)
            if case == 1:
                send_hellos(greeting.verify(decode_hello(payload)))
                check_complete()
            elif case == 6:
                f = fields(payload, {1: LEN, 2: LEN, 3: LEN})
                body = f.get(2, b"")
                greeting.renew(verify_authorization(f.get(1, b"").decode("utf-8", "replace"), body, f.get(3, b""),
                                                    request["scope"], request["service_key"]))
                emit({"renewed": body.hex()})
            elif not state["greeted"]:
                raise Refused("data before greeting")
        except Refused as error:
            fail(error)

    @pc.on("datachannel")
    def on_datachannel(channel):
        emit({"channel": {
            "label": channel.label,
            "protocol": channel.protocol,
            "ordered": channel.ordered,
            "max_retransmits": channel.maxRetransmits,
            "max_lifetime": channel.maxPacketLifeTime,
        }})
        if channel.label in LANES:
            channels[channel.label] = channel
        if channel.label == "binding":
            greeting.binding_open = True
            channel.on("message", on_binding)
            try:
                send_hellos(greeting.due())
            except Refused as error:
                fail(error)
        check_complete()

        @channel.on("message")
        def on_message(message):
            if channel.label != "bulk.0" or not isinstance(message, bytes) or state["echoed"]:
                return
            if not state["greeted"]:
                return fail("data before greeting")
            state["echoed"] = True
            channel.send(message)
            emit({"echoed": len(message)})

    offer = with_candidates(request["offer"], request.get("candidates", []))
    await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
    await pc.setLocalDescription(await pc.createAnswer())
    answer = pc.localDescription.sdp
    emit({"answer": answer})

    authorization = json.loads(await reader.readline())["authorization"]
    try:
        greeting.set_local_fingerprint(sdp_fingerprint(answer))
        record = verify_authorization(authorization["key_id"], bytes.fromhex(authorization["authorization"]),
                                      bytes.fromhex(authorization["signature"]), request["scope"],
                                      request["service_key"])
        send_hellos(greeting.accept_authorization(record, sdp_fingerprint(request["offer"])))
    except Refused as error:
        fail(error)

    while await reader.readline():
        pass
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main())
