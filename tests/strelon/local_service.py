# A small local web service for the relay tests: answers by path, echoes what it received.
import http.server, json, sys, threading, time

# Every request line received ("METHOD path"), for /requests.
request_lines = []
# Body bytes written by each /flood answer before it ended, by the answer's key; set once done.
flooded = {}
flood_done = {}
# Connections of /hang and /stream answers by key: open now, most open at once, and in all.
held = {}
lock = threading.Lock()


def hold(key, change):
    with lock:
        stats = held.setdefault(key, {"open": 0, "peak": 0, "total": 0})
        stats["open"] += change
        stats["peak"] = max(stats["peak"], stats["open"])
        stats["total"] += max(change, 0)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, headers, body=b""):
        self.send_response_only(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def flood(self, framing, size, key):
        # Writes `size` bytes of body, framed by Content-Length, in chunks, or by the end of the
        # connection, and keeps how many of them the reader took before it hung up.
        with lock:
            flood_done[key] = threading.Event()
        self.send_response_only(200)
        if framing == "length":
            self.send_header("Content-Length", str(size))
        elif framing == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        piece, written = b"x" * 65536, 0
        try:
            while written < size:
                n = min(len(piece), size - written)
                if framing == "chunked":
                    self.wfile.write(b"%x\r\n" % n + piece[:n] + b"\r\n")
                else:
                    self.wfile.write(piece[:n])
                written += n
            if framing == "chunked":
                self.wfile.write(b"0\r\n\r\n")
        except OSError:
            pass
        self.close_connection = True
        with lock:
            flooded[key] = written
            flood_done[key].set()

    def hang(self, key):
        # Never answers; holds the connection until the client hangs up.
        hold(key, 1)
        try:
            while self.rfile.read(1):
                pass
        except OSError:
            pass
        hold(key, -1)
        self.close_connection = True

    def stream(self, period, key):
        # An answer without a length that never ends: a chunk every `period` ms until the
        # client hangs up.
        hold(key, 1)
        self.send_response_only(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            while True:
                self.wfile.write(b"c\r\ndata: tick\n\n\r\n")
                self.wfile.flush()
                time.sleep(period / 1000)
        except OSError:
            pass
        hold(key, -1)
        self.close_connection = True

    def many_headers(self, count, names):
        # `count` header fields of distinct names (three characters, up to 46,656 of them), or
        # all of one name, with empty values: 10,800 distinct ones still fit a 64 KiB head.
        digits = b"0123456789abcdefghijklmnopqrstuvwxyz"
        lines = [b"HTTP/1.1 200 OK\r\n"]
        for i in range(count):
            name = bytes([digits[i // 1296], digits[i // 36 % 36], digits[i % 36]]) if names == "distinct" else b"h"
            lines.append(name + b":\r\n")
        lines.append(b"Content-Length: 2\r\n\r\nok")
        self.wfile.write(b"".join(lines))
        self.close_connection = True

    def handle_any(self):
        if self.path.startswith("/hang/"):
            return self.hang(self.path.split("/")[2])
        if self.path.startswith("/stream/"):
            _, _, period, key = self.path.split("/")
            return self.stream(int(period), key)
        if self.path.startswith("/headers/"):
            _, _, count, names = self.path.split("/")
            return self.many_headers(int(count), names)
        length = self.headers.get("Content-Length")
        body = self.rfile.read(int(length)) if length is not None else b""
        if self.path != "/requests":
            with lock:
                request_lines.append(self.command + " " + self.path)
        if self.path == "/requests":
            with lock:
                listed = list(request_lines)
            self.answer(200, [], json.dumps(listed).encode())
        elif self.path.startswith("/flood/"):
            _, _, framing, size, key = self.path.split("/")
            self.flood(framing, int(size), key)
        elif self.path.startswith("/held/"):
            with lock:
                stats = dict(held.get(self.path.split("/")[2], {"open": 0, "peak": 0, "total": 0}))
            self.answer(200, [], json.dumps(stats).encode())
        elif self.path.startswith("/flooded/"):
            key = self.path.split("/")[2]
            with lock:
                done = flood_done.get(key)
            finished = done is not None and done.wait(60)
            self.answer(200, [], str(flooded.get(key, -1) if finished else -1).encode())
        elif self.path.startswith("/echo"):
            seen = {"method": self.command, "path": self.path, "headers": [[k, v] for k, v in self.headers.items()],
                    "body": body.decode("latin-1"), "has_length": length is not None,
                    "request_line": self.raw_requestline.decode("latin-1").rstrip("\r\n")}
            self.answer(200, [("Content-Type", "application/json")], json.dumps(seen).encode())
        elif self.path == "/cookies":
            self.answer(200, [("Set-Cookie", "a=1"), ("X-Plain", "yes"), ("Set-Cookie", "b=2"),
                              ("X-Latin", "caf\u00e9")], b"ok")
        elif self.path == "/moved":
            self.answer(301, [("Location", "/elsewhere")])
        elif self.path == "/empty":
            self.send_response_only(204)
            self.end_headers()
        elif self.path == "/truncated":
            # Promises more body than it sends, then hangs up.
            self.send_response_only(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"x" * 10)
            self.wfile.flush()
            self.close_connection = True
        elif self.path.startswith("/size/"):
            n = int(self.path.split("/")[2])
            self.answer(200, [], b"x" * n)
        else:
            self.answer(404, [], b"nope")

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = do_PURGE = handle_any


class Server(http.server.ThreadingHTTPServer):
    # Room for many connections at once (the relay's own limits are under test).
    request_queue_size = 256


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
