"""Bad clients for the bridge's LAN MJPEG server, on 127.0.0.1 only: malformed request heads,
slow (slowloris) heads, and connections abandoned at every stage, plus a few good requests."""
import random
import socket
import threading
import time


def http_get(port, path, timeout=10.0):
    """(status, body) of a plain GET, or (None, b"") when the server did not answer."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % path).encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return None, b""
    head, _, body = data.partition(b"\r\n\r\n")
    try:
        return int(head.split(b" ", 2)[1]), body
    except (IndexError, ValueError):
        return None, b""


class LanHammer:
    MAX_SLOW = 24  # slow connections open at once (the server takes 128 in all)

    def __init__(self, port, seed, names):
        self.port = port
        self.rng = random.Random(seed)
        self.names = names  # feed names (cloud and LAN serials)
        self.stop_event = threading.Event()
        self.counts = {"malformed": 0, "slow": 0, "abandoned": 0, "good": 0, "good_failed": 0}
        self.lock = threading.Lock()
        self.slow = []  # (socket, next byte time, bytes left)
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()

    def stop(self):
        self.stop_event.set()
        self.thread.join(15)
        for s, _, _ in self.slow:
            s.close()
        self.slow.clear()

    def _count(self, key):
        with self.lock:
            self.counts[key] += 1

    def _connect(self):
        s = socket.socket()
        s.settimeout(2)
        s.connect(("127.0.0.1", self.port))
        return s

    def _malformed(self):
        r = self.rng
        name = r.choice(self.names)
        payloads = [
            bytes(r.getrandbits(8) for _ in range(r.randrange(1, 600))),
            b"GET /mjpeg/" + name.encode() + b"\r\n\r\n",
            b"GET / HTTP/9.9\r\n\r\n",
            b"BREW /coffee HTTP/1.1\r\nHost: x\r\n\r\n",
            b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\n\r\n",
            b"GET /diagnostics HTTP/1.1\r\n" + b"X-Long: " + b"b" * 17000 + b"\r\n\r\n",
            b"GET /mjpeg/%00%ff/../.. HTTP/1.1\r\nHost: x\r\n\r\n",
            b"GET /mjpeg/" + name.encode() + b" HTTP/1.1\r\n" + b"X: y\r\n" * 500 + b"\r\n",
            b"\r\n\r\n\r\n",
            b"GET /health HTTP/1.1\nHost: x\n\n",
            b"POST /mjpeg/x HTTP/1.1\r\nContent-Length: 99999999\r\n\r\nabc",
            b"GET /mjpeg/" + name.encode() + b" HTTP/1.1\r\nHost: \xff\xfe\r\nRange: bytes=-1\r\n\r\n",
        ]
        s = self._connect()
        try:
            s.sendall(r.choice(payloads))
            if r.random() < 0.5:
                try:
                    s.recv(4096)
                except OSError:
                    pass
        finally:
            s.close()
        self._count("malformed")

    def _abandoned(self):
        r = self.rng
        name = r.choice(self.names)
        s = self._connect()
        try:
            stage = r.randrange(4)
            if stage >= 1:
                s.sendall(b"GET /mjpeg/" + name.encode() + b" HTTP/1.1\r\nHo")
            if stage >= 2:
                s.sendall(b"st: x\r\n\r\n")
            if stage == 3:
                try:
                    s.recv(r.randrange(1, 2048))
                except OSError:
                    pass
            if r.random() < 0.5:
                # A reset instead of an orderly close.
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        finally:
            s.close()
        self._count("abandoned")

    def _open_slow(self):
        if len(self.slow) >= self.MAX_SLOW:
            return
        s = self._connect()
        s.setblocking(False)
        self.slow.append((s, time.monotonic(), self.rng.randrange(30, 400)))
        self._count("slow")

    def _drip_slow(self):
        now = time.monotonic()
        kept = []
        head = b"GET /diagnostics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"z" * 400
        for s, due, left in self.slow:
            if now < due:
                kept.append((s, due, left))
                continue
            try:
                s.send(head[len(head) - left:len(head) - left + 1] if left <= len(head) else b"z")
                if left > 1:
                    kept.append((s, now + self.rng.uniform(0.5, 2.0), left - 1))
                else:
                    s.close()
            except OSError:
                s.close()  # the server gave up on it: that is what it should do
        self.slow = kept

    def _good(self):
        status, _ = http_get(self.port, self.rng.choice(["/health", "/diagnostics"]))
        self._count("good" if status == 200 else "good_failed")

    def _run(self):
        actions = [(self._malformed, 5), (self._abandoned, 5), (self._open_slow, 3), (self._good, 1)]
        total = sum(w for _, w in actions)
        while not self.stop_event.wait(self.rng.uniform(0.05, 0.4)):
            self._drip_slow()
            pick = self.rng.uniform(0, total)
            for action, weight in actions:
                pick -= weight
                if pick <= 0:
                    try:
                        action()
                    except OSError:
                        pass
                    break
