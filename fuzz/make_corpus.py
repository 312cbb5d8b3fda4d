#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/: small valid inputs in each target's
input layout, taken from the forms the tests use and from the shared test data. Run it again
after changing a target's layout; the files are committed."""
import base64
import bz2
import hashlib
import hmac
import io
import json
import os
import shutil
import struct
import sys
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SHARED = os.environ.get("TAVRILO_SHARED_TESTDATA", os.path.join(HERE, "..", "..", "shared", "testdata"))
if not os.path.isdir(SHARED):
    SHARED = "/work/shared/testdata"
CORPUS = os.path.join(HERE, "corpus")


def piece(b):
    """A length-prefixed piece: 16-bit big-endian length, then the bytes."""
    return struct.pack(">H", len(b)) + b


def write(target, seeds):
    d = os.path.join(CORPUS, target)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    for i, s in enumerate(seeds):
        if isinstance(s, str):
            s = s.encode()
        with open(os.path.join(d, "seed-%02d" % i), "wb") as f:
            f.write(s)


def js(v):
    return json.dumps(v, separators=(",", ":"))


# --- terminal frames ---------------------------------------------------------------------
TUNNEL = bytes(range(16))


def envelope(kind, payload, epoch=1):
    return bytes([2, kind + 1]) + TUNNEL + struct.pack(">I", epoch) + payload


def app(kind, sid, payload, more=False):
    return bytes([kind + 1, 1 if more else 0, len(sid)]) + sid + payload


open_payload = struct.pack(">HHH", 120, 40, 5) + b"a.b.c"
write("terminal_frames", [
    piece(envelope(0, b"\x01" * 48)),
    piece(envelope(1, b"\x02" * 40)) + piece(envelope(2, b"")),
    piece(app(1, b"s1", open_payload)) + piece(app(0, b"s1", b"ls\n")),
    piece(app(0, b"s1", b"part one ", True)) + piece(app(0, b"s1", b"part two")),
    piece(app(2, b"s1", struct.pack(">HH", 100, 30))) + piece(app(3, b"s1", b"")) + piece(app(4, b"", b"")),
    piece(app(5, b"s1", b"\x00")),
])

# --- stream framing ----------------------------------------------------------------------


def stream_frame(kind, body):
    return struct.pack(">I", len(body) + 1) + bytes([kind]) + body


write("stream_framing", [
    b"\x07" + stream_frame(0, b"hello"),
    b"\x00" + stream_frame(1, struct.pack(">HH", 80, 24)) + stream_frame(0, b"") + stream_frame(0, b"x" * 300),
    b"\xff" + stream_frame(0, b"echo $TERM\n") + stream_frame(1, struct.pack(">HH", 132, 43)),
])

# --- Noise -------------------------------------------------------------------------------
# Raw form: the test vectors' first messages (they fail against this target's key, which
# is what the raw form explores). Guided form: payloads, then transport pieces.
seeds = []
with open(os.path.join(SHARED, "noise", "Noise_NK_25519_ChaChaPoly_BLAKE2s.json")) as f:
    vectors = json.load(f)["vectors"]
for v in vectors[:2]:
    msgs = v["messages"]
    seeds.append(b"\x00" + piece(bytes.fromhex(msgs[0]["ciphertext"])) +
                 b"".join(piece(bytes.fromhex(m["ciphertext"])) for m in msgs[2:4]))
no_tamper = b"\x00\x00\x00"
seeds.append(b"\x01" + piece(b"") + no_tamper + b"\x01" + piece(b"\x01\x00\x02s1" + open_payload) + no_tamper)
seeds.append(b"\x01" + piece(b"hello") + no_tamper + b"\x00" + piece(b"output") + no_tamper +
             b"\x01" + piece(b"input") + b"\x80\x05\x01")
write("noise_handshake", seeds)

# --- capability tokens -------------------------------------------------------------------
SECRET = b"fuzz-agent-secret"


def hkdf(secret, info):
    prk = hmac.new(b"\x00" * 32, secret, hashlib.sha256).digest()
    return hmac.new(prk, info + b"\x01", hashlib.sha256).digest()


def b64u(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=")


key = hkdf(SECRET, b"terminal-cap-token")
header = js({"alg": "HS256", "typ": "JWT"}).encode()
claims = js({"svc": "terminal", "exp": 1800000000, "sid": "s1", "jti": "j1", "sub": "user-1"}).encode()
signed = b64u(header) + b"." + b64u(claims)
token = signed + b"." + b64u(hmac.new(key, signed, hashlib.sha256).digest())
write("capability_token", [
    b"\x01\x02s1" + piece(header) + claims,
    b"\x01\x02s1" + piece(header) + js({"svc": "terminal", "exp": 1, "sid": "s1", "jti": "j"}).encode(),
    b"\x00\x02s1" + token,
])

# --- JSON records ------------------------------------------------------------------------
login = {
    "commandAndControlChannel": {"channel": "cc-topic", "token": "cc-token"},
    "strelonTunnel": {"consumerToken": "c-token", "producerToken": "p-token"},
    "terminalTunnel": {"requestsChannel": "rq", "requestsToken": "rt", "responsesChannel": "sq",
                       "responsesToken": "st", "consumeWsUrl": "wss://c", "produceWsUrl": "wss://p"},
}
manifest = {
    "deploymentType": "external-container-image", "deviceName": "Press 4", "buildId": "b1",
    "registry": {"host": "registry.example", "username": "u", "password": "p"},
    "program": {"id": "app-1", "name": "App", "bundleUrl": "https://x/b.zip", "imageName": "app",
                "environmentVariables": {"PORT": "8080", "MODE": ""}},
    "imageSource": {"provider": "custom", "registryHost": "reg.example", "repositoryPath": "team/app",
                    "imageTag": "1.0", "imageReference": "reg.example/team/app:1.0",
                    "credentials": {"username": "bob", "accessToken": "t"}},
    "accessibility": {"isVisibleOnDeviceAppScreen": True, "deviceScreenAppUrl": "http://d:8080",
                      "appIcon": "i.png"},
}
commands = [
    {"type": "deploy:advise", "data": manifest},
    {"type": "request:start-program", "data": {"programId": "p1"}},
    {"type": "request:stop-program", "data": {"programId": "p1"}},
    {"type": "request:remove-program", "data": {"programId": "p1"}},
    {"type": "request:program-overview"},
    {"type": "wireguard:let-latest-config"},
    {"type": "request:self-update", "data": 42},
]


def frame(text, message_id="CAAQAQ=="):
    return js({"payload": base64.b64encode(text.encode()).decode(), "messageId": message_id})


seeds = [
    b"\x00" + js(login).encode(),
    b"\x00" + js({"commandAndControlChannel": {"channel": "c", "token": "t"},
                  "strelonTunnel": {"consumerToken": "c", "producerToken": "p"}, "terminalTunnel": None}).encode(),
    b"\x01" + js({"message": "bad secret"}).encode(),
    b"\x02" + js({"programs": [{"id": "p1", "name": "App", "hardRealtime": False}]}).encode(),
    b"\x03" + js([{"dst": "default", "gateway": "192.0.2.1", "dev": "eth0", "flags": []},
                  {"dst": "192.0.2.0/24", "dev": "eth0", "scope": "link"}]).encode(),
    b"\x04" + js([{"url": "ws://h/a", "channelName": "program-log-channel-p1",
                   "channelType": {"type": "program-log-channel", "programId": "p1"}}]).encode(),
    b"\x07" + frame("\x02\x02" + "x" * 30).encode(),
    b"\x08" + js(manifest).encode(),
]
seeds += [b"\x05" + frame(js(c)).encode() for c in commands[:3]]
seeds += [b"\x06" + js(c).encode() for c in commands]
write("json_records", seeds)

# --- relay messages ----------------------------------------------------------------------
request = {"type": "request", "request_id": "r1", "guid": "g1", "forward_url": "http://127.0.0.1:8080/",
           "method": "post", "path": "/api?x=1", "headers": {"Content-Type": "application/json"},
           "body": base64.b64encode(b'{"a":1}').decode()}
response = {"type": "response", "request_id": "r1", "status": 200, "headers": {"a": "1"},
            "header_pairs": [["a", "1"], ["set-cookie", "x=1"]], "body": None}
write("relay_messages", [
    b"\x00" + js(request).encode(),
    b"\x00" + js(response).encode(),
    b"\x01" + frame(js(request)).encode(),
    b"\x01" + frame(js(dict(request, body=None, headers={}))).encode(),
])

# --- engine replies ----------------------------------------------------------------------


def http(status, headers, body, reason="OK"):
    head = "HTTP/1.1 %d %s\r\n" % (status, reason) + "".join("%s: %s\r\n" % h for h in headers)
    return head.encode() + b"\r\n" + body


def plain(status, body, content_type="application/json"):
    return http(status, [("Content-Type", content_type), ("Content-Length", str(len(body)))], body)


def chunked(status, parts, content_type="application/json"):
    body = b"".join(b"%x\r\n" % len(p) + p + b"\r\n" for p in parts) + b"0\r\n\r\n"
    return http(status, [("Content-Type", content_type), ("Transfer-Encoding", "chunked")], body)


def mux(stream, text):
    return struct.pack(">BxxxI", stream, len(text)) + text


ping = http(200, [("API-Version", "1.45"), ("Content-Length", "2")], b"OK")
containers = js([{"Id": "abc", "Names": ["/p1"], "Image": "busybox", "State": "running",
                  "Status": "Up 2 minutes", "Created": 1700000000, "Labels": {"a": "b"}}]).encode()
inspect = js({"Id": "abc", "Name": "/p1", "State": {"Running": True, "Status": "running"},
              "Config": {"Tty": False}}).encode()
progress = [js({"status": "Pulling from library/busybox", "id": "latest"}).encode() + b"\n",
            js({"status": "Download complete", "progressDetail": {}}).encode() + b"\n"]
pull_error = js({"errorDetail": {"message": "denied"}, "error": "denied"}).encode() + b"\n"
logs = mux(1, b"2024-01-01T00:00:00.000000001Z hello\n") + mux(2, b"2024-01-01T00:00:01Z oops\n")
write("engine_http", [
    b"\x00" + piece(plain(200, b'{"ID":"x"}')),
    b"\x00" + piece(chunked(200, [b'{"ID"', b':"x"}'])),
    b"\x01" + piece(http(200, [("API-Version", "1.53")], b"")),
    b"\x02" + piece(chunked(200, [b"event one\n", b"event two\n"])),
    b"\x03" + piece(ping),
    b"\x04" + piece(ping) + piece(plain(200, containers)),
    b"\x05" + piece(ping) + piece(plain(200, inspect)),
    b"\x05" + piece(ping) + piece(plain(404, js({"message": "No such container: p1"}).encode())),
    b"\x06" + piece(ping) + piece(plain(201, js({"Id": "abc", "Warnings": []}).encode())),
    b"\x07" + piece(ping) + piece(chunked(200, progress)),
    b"\x07" + piece(ping) + piece(chunked(200, progress + [pull_error])),
    b"\x08" + piece(ping) + piece(chunked(200, [logs], "application/vnd.docker.multiplexed-stream")),
    b"\x08" + piece(ping) + piece(chunked(200, [b"raw line\n", b"next"], "application/vnd.docker.raw-stream")),
    b"\x09" + piece(ping) + piece(plain(200, containers)),
    b"\x0a" + piece(ping) + piece(plain(200, containers)) + piece(plain(200, inspect)) + piece(http(204, [], b"")),
    b"\x0b" + piece(ping) + piece(plain(200, containers)) + piece(plain(200, inspect)) + piece(http(204, [], b"")),
    b"\x0c" + piece(ping) + piece(chunked(200, progress)),
])
write("raw_pull", [
    chunked(200, progress),
    chunked(200, progress + [pull_error]),
    plain(500, js({"message": "server error"}).encode()),
    plain(200, b"".join(progress)),
])

# --- log stream, times, encodings -------------------------------------------------------
write("engine_log_stream", [
    b"\x01\x05" + logs,
    b"\x01\x40" + mux(1, b"") + mux(0, b"in\n"),
    b"\x00\x03" + b"line one\r\nline two\nunfinished",
])
write("rfc3339", [
    "2024-01-01T00:00:00Z", "2026-03-01T08:15:02.000000001Z", "1969-12-31T23:59:59.999+01:00",
    "2016-12-31T23:59:60z", "0000-01-01t00:00:00-23:59", "9999-12-31T23:59:59.1234567891234Z",
])
write("encodings", [
    base64.b64encode(b"hello world"), base64.urlsafe_b64encode(b"\xfb\xff\xfe"), b64u(b"\xfb\xff"),
    b"00ff10Ab", b"", b"TWFu", b"TWE=", b"TQ==",
])

# --- zip bundles -------------------------------------------------------------------------


def zip_of(entries, method):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression=method) as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))  # same bytes on every run
            z.writestr(info, data, compress_type=method)
    return buf.getvalue()


def raw_zip(entries):
    """Entries (name, plain, method, data) written from raw parts, like the bundle tests do."""
    out, central = bytearray(), bytearray()
    for name, plain_bytes, method, data in entries:
        crc = zlib.crc32(plain_bytes)
        version = 63 if method == 93 else 20
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034b50, version, 0, method, 0, 0x21, crc, len(data),
                           len(plain_bytes), len(name), 0)
        out += name + data
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 0x031e, version, 0, method, 0, 0x21, crc,
                               len(data), len(plain_bytes), len(name), 0, 0, 0, 0, 0o100644 << 16, offset)
        central += name
    n = len(entries)
    return bytes(out + central + struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, n, n, len(central), len(out), 0))


files = [("app/run.sh", b"#!/bin/sh\necho hi\n"), ("app/", b""), ("README", b"bundle\n" * 20)]
with open(os.path.join(SHARED, "zstd-legacy", "expected.txt"), "rb") as f:
    expected = f.read()
zstd = [(b"v%s.txt" % v.encode(), expected, 93,
         open(os.path.join(SHARED, "zstd-legacy", "frame_v%s.zst" % v), "rb").read()) for v in ("04", "07", "08")]
write("zip_bundle", [
    zip_of(files, zipfile.ZIP_STORED),
    zip_of(files, zipfile.ZIP_DEFLATED),
    zip_of(files, zipfile.ZIP_BZIP2),
    raw_zip(zstd),
    raw_zip([(b"../escape.txt", b"x", 0, b"x"), (b"ok/../fine.txt", b"y", 0, b"y")]),
])
# --- log positions, configuration file ---------------------------------------------------
write("log_positions", [
    piece(b"2026-03-01T10:00:00.000000001Z") + js({"last_position": {"fuzzprogram": {"timestamp": "1772359200000000"}},
                                                  "refresh_tailing": False}).encode(),
    piece(b"1970-01-01T00:00:00Z") + js({"last_position": {}, "refresh_tailing": True}).encode(),
    piece(b"2026-03-01T10:00:00+02:00") + js({"last_position": {"fuzzprogram": {"timestamp": "-5"}, "other": {"timestamp": "7"}},
                                              "refresh_tailing": False, "extra": [1, 2.5, None]}).encode(),
])
write("config_file", [
    piece(b"Line 4") + b"agent_id: agent-1\nagent_secret: \"0123\"\nhttp_port: 9000\n"
                       b"nested:\n  list: [1, two, \"3\"]\n  flag: true\ndevice_name: old\n",
    piece(b"true") + b"agent_id: a\nk: !!str 123\nb: !!str true\nl: !local x\n",
    piece(b"\xc3\xa9") + b"agent_id: 'quoted'\nblock: |\n  two\n  lines\nfolded: >\n  a\n  b\nempty:\nnull: ~\n",
    piece(b"x") + b"http_port: 70000\nanchor: &a {x: 1}\nalias: *a\n? [complex]\n: key\n",
])
print("corpora written to", CORPUS)
