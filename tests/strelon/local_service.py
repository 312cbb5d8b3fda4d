# A small local web service for the relay tests: answers by path, echoes what it received.
import http.server, json, sys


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

    def handle_any(self):
        length = self.headers.get("Content-Length")
        body = self.rfile.read(int(length)) if length is not None else b""
        if self.path.startswith("/echo"):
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


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
