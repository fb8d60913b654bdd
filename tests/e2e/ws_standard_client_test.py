#!/usr/bin/python3
"""hfamp-sim's WebSocket server and a standard client we did not write.

Starts hfamp-sim on a free port and connects with Debian's
python3-websockets. The handshake must succeed for it (101, the accept
value, protocol "chat"). A standard client masks every frame it sends,
which the server's reader does not take: its masked text frame (the
passphrase) arrives as a 32-bit length form of the wrong length, so the
server logs "wrong message length" and closes the connection without
sending anything; the server then serves the next client.

  ws_standard_client_test.py BUILD_DIR

Exits 77 (skipped) when python3-websockets is missing, unless
HFAMP_REQUIRE_PEERS=1 (CI) makes that a failure.
"""
import asyncio
import os
import shutil
import socket
import sys
import tempfile
import time

from sim_process import SimProcess

SKIP = 77
PASSPHRASE = "Ak4Wp2s"


def free_port():
    # TcpPort is a signed 16-bit setting: stay below 32768.
    for port in range(21000 + os.getpid() % 9000, 32000):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise AssertionError("no free port")


async def standard_client(port, sim):
    import websockets

    uri = "ws://127.0.0.1:%d/" % port
    async with websockets.connect(uri, subprotocols=["chat"], compression=None, open_timeout=20) as ws:
        assert ws.subprotocol == "chat", ws.subprotocol
        await ws.send(PASSPHRASE)  # a masked text frame
        try:
            message = await asyncio.wait_for(ws.recv(), 10)
            raise AssertionError("the server answered a masked frame: %r" % (message,))
        except websockets.exceptions.ConnectionClosed:
            pass
    sim.wait_for_line(r"wrong message length: is \d+ instead of %d" % (len(PASSPHRASE) + 4), 10)
    sim.wait_for_line(r"TCP closed", 10)


def raw_login(port):
    """The client's own forms after the standard client: still served."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                  b"Sec-WebSocket-Protocol: chat\r\n\r\n")
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = s.recv(4096)
            assert chunk, "closed during the handshake"
            answer += chunk
        assert b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n" in answer, answer
        key = bytes([0x11, 0x22, 0x33, 0x44])
        text = PASSPHRASE.encode()
        s.sendall(bytes([0x81, len(text)]) + key + bytes(b ^ key[i % 4] for i, b in enumerate(text)))
        s.sendall(bytes([0x82, 10]) + b"HB" + bytes(range(1, 9)))
        data = answer.split(b"\r\n\r\n", 1)[1]
        end = time.monotonic() + 10
        while time.monotonic() < end:
            at = data.find(bytes([0x82, 18]) + b"HB")
            if at >= 0 and len(data) >= at + 20:
                assert data[at + 12:at + 20] == bytes(range(1, 9))
                return
            chunk = s.recv(4096)
            assert chunk, "closed after the login"
            data += chunk
        raise AssertionError("no heartbeat answer")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    try:
        import websockets  # noqa: F401
    except ImportError:
        print("missing: python3-websockets")
        return 1 if os.environ.get("HFAMP_REQUIRE_PEERS") == "1" else SKIP

    binary = os.path.join(sys.argv[1], "hfamp-sim")
    work = tempfile.mkdtemp(prefix="hfamp-ws-")
    settings = os.path.join(work, "settings")
    os.makedirs(settings)
    port = free_port()
    with open(os.path.join(settings, "setup.txt"), "w") as f:
        f.write("Passphrase: %s\nTcpPort: %d\n" % (PASSPHRASE, port))
    sim = SimProcess(binary, settings, "--for", "300", "--quick-start")
    try:
        sim.wait_for_line(r"Listening on port %d" % port, 90)
        asyncio.run(standard_client(port, sim))
        raw_login(port)
        print("standard client: handshake accepted, masked frame refused, next client served")
        return 0
    except AssertionError as e:
        print("FAILED: %s" % e)
        print(sim.output())
        return 1
    finally:
        sim.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
