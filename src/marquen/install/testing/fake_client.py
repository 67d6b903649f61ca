#!/usr/bin/python3
# A stand-in client for the installer's tests: notes that it started, then
# sends the start-up report its installer waits for.
import json, os, socket, struct, sys

args = sys.argv[1:]
handshake = args[args.index("--startup-report") + 1]
folder = os.environ.get("XDG_RUNTIME_DIR")
with open(os.path.join(os.environ["FAKE_CLIENT_LOG"]), "a") as log:
    log.write("started %s\n" % os.path.basename(os.path.dirname(os.path.abspath(sys.argv[0]))))
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(os.path.join(folder, "net.marquen.norla-desktop.startup." + handshake))
text = json.dumps({"version": "fake", "state": "ready"}, separators=(",", ":")).encode()
s.sendall(struct.pack("<I", len(text)) + text)
s.recv(1)
