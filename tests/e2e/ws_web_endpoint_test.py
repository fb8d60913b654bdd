#!/usr/bin/python3
"""The web panel's WebSocket endpoint /ws against hfamp-sim in remote mode.

One simulator serves both the remote port (TcpPort) and the panel
(--http). A standard client (Debian's python3-websockets, over TLS) is the
page; a raw socket speaking the remote client's own frames is the remote
port's client. Checked: no upgrade without a session or from another
site; a logged-in page gets the status frames, its heartbeat answered, its
commands run (the same dispatcher as the remote port), bad messages
dropped; one remote operator at a time across both endpoints, each told
who holds the role; logout closes the page at once and sends the
transceiver back to receive, its CW key let go; an oversized message
closes the page.

  ws_web_endpoint_test.py BUILD_DIR

Exits 77 (skipped) when python3-websockets is missing, unless
HFAMP_REQUIRE_PEERS=1 (CI) makes that a failure.
"""
import asyncio
import http.client
import json
import os
import re
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time

from sim_process import SimProcess

SKIP = 77
PASSPHRASE = "Qx7mW2pz"
BUSY_PAGE = r"busy: the web page of 127\.0\.0\.1 since \d\d:\d\d:\d\d"
BUSY_PORT = r"busy: the remote port \(127\.0\.0\.1\) since \d\d:\d\d:\d\d"


def free_port(low):
    # TcpPort is a signed 16-bit setting: stay below 32768.
    for port in range(low + os.getpid() % 5000, 32000):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise AssertionError("no free port")


def tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # the unit's own self-signed certificate
    return ctx


def post(port, path, body, cookie=None):
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=tls_context(), timeout=10)
    headers = {"X-Hfamp-Panel": "1", "Content-Type": "application/json"}
    if cookie:
        headers["Cookie"] = cookie
    conn.request("POST", path, body=json.dumps(body), headers=headers)
    answer = conn.getresponse()
    answer.read()
    conn.close()
    return answer


def login(port):
    answer = post(port, "/api/login", {"passphrase": PASSPHRASE})
    assert answer.status == 200, answer.status
    cookie = answer.getheader("Set-Cookie")
    m = re.match(r"(hfamp_session=[0-9a-f]{32});", cookie or "")
    assert m, cookie
    return m.group(1)


def close_of(e):
    """(code, reason) of a ConnectionClosed, across websockets versions."""
    rcvd = getattr(e, "rcvd", None)
    if rcvd is not None:
        return rcvd.code, rcvd.reason
    return e.code, e.reason


class Page:
    def __init__(self, port, cookie=None, origin=None):
        self.port = port
        self.cookie = cookie
        self.origin = origin or "https://127.0.0.1:%d" % port

    def connect(self):
        import websockets

        headers = {"Cookie": self.cookie} if self.cookie else {}
        return websockets.connect("wss://127.0.0.1:%d/ws" % self.port, ssl=tls_context(), origin=self.origin,
                                  extra_headers=headers, compression=None, open_timeout=10, ping_interval=None)


async def message_of(ws, kind, timeout=5):
    """The next binary message whose payload starts with kind."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        m = await asyncio.wait_for(ws.recv(), end - time.monotonic())
        if isinstance(m, bytes) and m[:2] == kind:
            return m
    raise AssertionError("no %r message" % kind)


async def closed_with(ws, timeout=5):
    import websockets

    try:
        while True:
            await asyncio.wait_for(ws.recv(), timeout)
    except websockets.exceptions.ConnectionClosed as e:
        return close_of(e)


async def refused_status(page):
    import websockets

    try:
        async with page.connect():
            pass
    except websockets.exceptions.InvalidStatusCode as e:
        return e.status_code
    raise AssertionError("the upgrade was accepted")


class PortClient:
    """The remote port's client: its handshake, its masked-by-hand text frame."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
                       b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                       b"Sec-WebSocket-Protocol: chat\r\n\r\n")
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = self.s.recv(4096)
            assert chunk, "closed during the handshake"
            answer += chunk
        assert answer.startswith(b"HTTP/1.1 101 "), answer
        self.data = answer.split(b"\r\n\r\n", 1)[1]
        key = bytes([0x11, 0x22, 0x33, 0x44])
        text = PASSPHRASE.encode()
        self.s.sendall(bytes([0x81, len(text)]) + key + bytes(b ^ key[i % 4] for i, b in enumerate(text)))

    def frames(self, timeout=10):
        """Frames as (first byte, payload) until the server closes the socket."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            while len(self.data) >= 2:
                n, at = self.data[1], 2
                if n == 126:
                    if len(self.data) < 4:
                        break
                    n, at = struct.unpack(">H", self.data[2:4])[0], 4
                if len(self.data) < at + n:
                    break
                yield self.data[0], self.data[at:at + n]
                self.data = self.data[at + n:]
            chunk = self.s.recv(65536)
            if not chunk:
                return
            self.data += chunk
        raise AssertionError("the remote port's connection stayed open")

    def close(self):
        self.s.close()


def supports(binary, option):
    usage = subprocess.run([binary, "--help"], capture_output=True, text=True, timeout=20)
    return option in usage.stdout + usage.stderr


async def run(sim, tcp_port, http_port):
    anonymous = Page(http_port)
    assert await refused_status(anonymous) == 401, "no session, no upgrade"
    cookie = login(http_port)
    assert await refused_status(Page(http_port, cookie, "https://elsewhere.example")) == 403, "cross-site"

    async with Page(http_port, cookie).connect() as ws:
        status = await message_of(ws, b"ST")
        assert len(status) == 60, len(status)
        await ws.send(b"HB" + bytes(range(1, 9)))
        hb = await message_of(ws, b"HB")
        assert len(hb) == 18 and hb[10:] == bytes(range(1, 9)), hb
        # A command runs as the remote port's client's would: antenna 2 in the records.
        await ws.send(b"STKEVOAN2")
        end = time.monotonic() + 5
        while (await message_of(ws, b"ST"))[2 + 6] != ord("1"):
            assert time.monotonic() < end, "antenna 2 never shown"

        # Bad messages are dropped, logged as the remote port logs them; the page stays served.
        await ws.send(b"ZZ" + b"x" * 10)
        await ws.send(b"C")
        await ws.send(b"CA" + b"A" * 2000)
        sim.wait_for_line(r"wrong message type: 82", 5)
        sim.wait_for_line(r"frame of 2006 bytes is longer than the buffer, dropped", 5)
        await ws.send(b"HB" + bytes(8))
        await message_of(ws, b"HB")

        # A second page is told who holds the role.
        async with Page(http_port, cookie).connect() as second:
            code, reason = await closed_with(second)
            assert code == 1013 and re.fullmatch(BUSY_PAGE, reason), (code, reason)
        # So is the remote port's client, after its right passphrase, in a close frame.
        port = PortClient(tcp_port)
        frames = list(port.frames())
        port.close()
        assert len(frames) == 1 and frames[0][0] == 0x88, frames
        code, reason = struct.unpack(">H", frames[0][1][:2])[0], frames[0][1][2:].decode()
        assert code == 1013 and re.fullmatch(BUSY_PAGE, reason), (code, reason)
        await ws.send(b"HB" + bytes(8))
        await message_of(ws, b"HB")

        # Transmitting, the CW key down: the logout closes the page at once and ends both.
        rx_before = sim.count(r"cat <- RX;$")
        await ws.send(b"CATX;")
        sim.wait_for_line(r"cat <- TX;", 5)
        now = time.time()
        await ws.send(b"CW" + struct.pack(">II", int(now), int((now % 1) * 1e6)) + b"T")
        sim.wait_for_line(r"cat key down", 5)
        assert post(http_port, "/api/logout", {}, cookie).status == 200
        code, reason = await closed_with(ws)
        assert code == 1008, (code, reason)
    sim.wait_for_count(r"cat <- RX;$", rx_before + 1, 5)
    sim.wait_for_line(r"cat key up", 5)
    assert await refused_status(Page(http_port, cookie)) == 401, "the ended session opens nothing"

    # The remote port's client holds the role: a page is told so.
    port = PortClient(tcp_port)
    frames = port.frames()
    assert any(first == 0x82 and payload[:2] == b"ST" for first, payload in frames), "no status frames"
    cookie = login(http_port)
    async with Page(http_port, cookie).connect() as ws:
        code, reason = await closed_with(ws)
        assert code == 1013 and re.fullmatch(BUSY_PORT, reason), (code, reason)
    port.close()
    sim.wait_for_count(r"TCP closed", 2, 5)

    # Free again: the page is served; a message over the limit closes it (1009).
    async with Page(http_port, cookie).connect() as ws:
        await message_of(ws, b"ST")
        await ws.send(b"CA" + bytes(70000))
        code, _ = await closed_with(ws)
        assert code == 1009, code
    sim.wait_for_line(r"Web page 127\.0\.0\.1 is no longer the remote operator", 5)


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
    work = tempfile.mkdtemp(prefix="hfamp-wsweb-")
    settings = os.path.join(work, "settings")
    os.makedirs(settings)
    tcp_port = free_port(22000)
    http_port = free_port(27000)
    with open(os.path.join(settings, "setup.txt"), "w") as f:
        f.write("Passphrase: %s\nTcpPort: %d\nLocalRemote: 1\n" % (PASSPHRASE, tcp_port))
    args = ["--http", str(http_port), "--for", "120", "--trace-cat"]
    if supports(binary, "--quick-start"):
        args.append("--quick-start")
    sim = SimProcess(binary, settings, *args)
    try:
        sim.wait_for_line(r"OK works->catFD=", 90)
        sim.wait_for_line(r"Listening on port %d" % tcp_port, 30)
        asyncio.run(run(sim, tcp_port, http_port))
        print("/ws: session and origin checked, served, one operator across both endpoints, logout closes it")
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
