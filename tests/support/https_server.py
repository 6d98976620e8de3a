#!/usr/bin/python3
"""Loopback test servers driven by a test program over standard input and output.

--mode https --root DIR --certs DIR
    An HTTPS server on 127.0.0.1 serving the files under DIR (GET only, "Range: bytes=N-" and
    "bytes=N-M" answered with 206), its certificate signed by a throw-away CA made with
    `openssl req` in the certificate folder (both reused when the folder holds them already).
    Paths can be scripted to misbehave (see `answer`).

--mode proxy
    A plain HTTP proxy on 127.0.0.1 that tunnels CONNECT requests to loopback targets only and
    refuses everything else.

The first line written is {"port": N} (plus "ca_file" for the HTTPS server). Then each line read
from standard input is one JSON command answered by one JSON line:
    {"op": "script", "path": "/a/b", "behaviour": {...}}    misbehaviour for one path
    {"op": "clear_scripts"}
    {"op": "log"}        -> {"ok": true, "log": [...]}    requests in arrival order
    {"op": "clear_log"}
The end of standard input stops the server.
"""

import argparse
import json
import os
import select
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import http.server
import urllib.parse

STOP = threading.Event()
LOCK = threading.Lock()
LOG = []
SCRIPTS = {}


def log_entry(entry):
    with LOCK:
        LOG.append(entry)


def wait_or_stop(seconds):
    """Sleeps; True when the server is stopping meanwhile."""
    return STOP.wait(seconds)


def make_certificates(folder):
    """The CA and the server certificate for 127.0.0.1 and localhost, made once per folder."""
    folder = os.path.abspath(folder)
    ca_file = os.path.join(folder, "ca.pem")
    server_cert = os.path.join(folder, "server.pem")
    server_key = os.path.join(folder, "server.key")
    if os.path.exists(ca_file) and os.path.exists(server_cert) and os.path.exists(server_key):
        return ca_file, server_cert, server_key
    os.makedirs(folder, exist_ok=True)
    ca_key = os.path.join(folder, "ca.key")
    csr = os.path.join(folder, "server.csr")
    ext = os.path.join(folder, "server.ext")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    subprocess.run(["openssl", "req", "-x509", *curve, "-keyout", ca_key, "-out", ca_file + ".tmp",
                    "-days", "2", "-subj", "/CN=Tovaline loopback test CA",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign"], **quiet)
    subprocess.run(["openssl", "req", *curve, "-keyout", server_key, "-out", csr,
                    "-subj", "/CN=127.0.0.1"], **quiet)
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_file + ".tmp", "-CAkey", ca_key,
                    "-CAcreateserial", "-days", "2", "-out", server_cert, "-extfile", ext], **quiet)
    os.rename(ca_file + ".tmp", ca_file)
    return ca_file, server_cert, server_key


def take_behaviour(path):
    """The script for a path, used up by one request when it has a count."""
    with LOCK:
        behaviour = SCRIPTS.get(path)
        if behaviour is None:
            return {}
        times = behaviour.get("times")
        if times is not None:
            if times <= 1:
                del SCRIPTS[path]
            else:
                behaviour = dict(behaviour)
                SCRIPTS[path] = dict(behaviour, times=times - 1)
        return behaviour


def parse_range(value, size):
    """The first byte asked for and the last, from "bytes=N-" or "bytes=N-M"; None if unusable."""
    if not value or not value.startswith("bytes="):
        return None
    first, _, last = value[len("bytes="):].partition("-")
    if not first.isdigit() or (last and not last.isdigit()):
        return None
    start = int(first)
    end = int(last) if last else size - 1
    return start, min(end, size - 1)


class QuietServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # a client that hung up is not the test's failure


class FileHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."

    def log_message(self, format, *args):
        pass

    def setup(self):
        super().setup()
        self.connection.settimeout(30)
        self.connection.do_handshake()

    def do_GET(self):
        target = urllib.parse.urlsplit(self.path).path
        log_entry({"method": "GET", "path": target, "range": self.headers.get("Range"),
                   "headers": [[k, v] for k, v in self.headers.items()]})
        self.answer(target)

    def send_plain(self, status, headers, body=b"", close=False):
        self.send_response_only(status)
        for name, value in headers:
            self.send_header(name, value)
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if body:
            self.wfile.write(body)
        self.wfile.flush()

    def answer(self, target):
        hop = None
        if target.startswith("/__hop/"):
            count, _, rest = target[len("/__hop/"):].partition("/")
            hop = int(count)
            target = "/" + rest
        behaviour = {} if hop is not None else take_behaviour(target)

        if hop is not None and hop > 0:
            self.send_plain(302, [("Location", "/__hop/%d%s" % (hop - 1, target)), ("Content-Length", "0")])
            return
        if behaviour.get("head_delay_ms") and wait_or_stop(behaviour["head_delay_ms"] / 1000.0):
            return
        if "status" in behaviour:
            self.send_plain(behaviour["status"], [("Content-Length", "0")])
            return
        if behaviour.get("redirect_hops"):
            hops = behaviour["redirect_hops"]
            self.send_plain(302, [("Location", "/__hop/%d%s" % (hops - 1, target)), ("Content-Length", "0")])
            return
        if "location" in behaviour:
            self.send_plain(behaviour.get("redirect_status", 302),
                            [("Location", behaviour["location"]), ("Content-Length", "0")])
            return

        path = os.path.join(self.root, target.lstrip("/"))
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            self.send_plain(404, [("Content-Length", "0")])
            return

        status = behaviour.get("file_status", 200)
        headers = []
        wanted = None if behaviour.get("ignore_range") else parse_range(self.headers.get("Range"), len(data))
        if self.headers.get("Range") and not behaviour.get("ignore_range"):
            if wanted is None or wanted[0] >= len(data):
                self.send_plain(416, [("Content-Range", "bytes */%d" % len(data)), ("Content-Length", "0")])
                return
            total = len(data)
            status = 206
            data = data[wanted[0]:wanted[1] + 1]
            headers.append(("Content-Range", "bytes %d-%d/%d" % (wanted[0], wanted[1], total)))
        if "content_range" in behaviour:
            status = 206
            headers = [h for h in headers if h[0] != "Content-Range"]
            headers.append(("Content-Range", behaviour["content_range"]))
        body = data + b"X" * behaviour.get("extra", 0)
        chunked = behaviour.get("chunked", False)
        announce = behaviour.get("announce_length", True) and not chunked
        close = not announce and not chunked
        if chunked:
            headers.append(("Transfer-Encoding", "chunked"))
        elif announce:
            headers.append(("Content-Length", str(behaviour.get("declared_length", len(body)))))
        if "cut_after" in behaviour:
            body = body[:behaviour["cut_after"]]
            close = True
        self.send_plain(status, headers, close=close)
        self.send_body(body, behaviour)
        if close:
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def send_body(self, body, behaviour):
        chunked = behaviour.get("chunked", False)

        def write(data):
            if not data:
                return
            if chunked:
                data = b"%x\r\n" % len(data) + data + b"\r\n"
            self.wfile.write(data)
            self.wfile.flush()

        stall_after = behaviour.get("stall_after")
        if stall_after is not None:
            write(body[:stall_after])
            body = body[stall_after:]
            stall_ms = behaviour.get("stall_ms")
            if stall_ms is None:
                STOP.wait()  # silence until the server stops
                return
            if wait_or_stop(stall_ms / 1000.0):
                return
        piece = behaviour.get("piece_size") or len(body) or 1
        delay = behaviour.get("piece_delay_ms", 0) / 1000.0
        for offset in range(0, len(body), piece):
            if offset and delay and wait_or_stop(delay):
                return
            write(body[offset:offset + piece])
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()


class ProxyHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def refuse(self, status):
        self.send_response_only(status)
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def do_CONNECT(self):
        host, _, port = self.path.rpartition(":")
        log_entry({"method": "CONNECT", "target": self.path})
        # Loopback only: a test must never reach another host through this proxy.
        if host not in ("127.0.0.1", "localhost", "[::1]") or not port.isdigit():
            self.refuse(403)
            return
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
        except OSError:
            self.refuse(502)
            return
        self.send_response_only(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        sockets = [self.connection, upstream]
        try:
            while not STOP.is_set():
                readable, _, _ = select.select(sockets, [], [], 0.5)
                for s in readable:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is self.connection else self.connection).sendall(data)
        except OSError:
            return
        finally:
            upstream.close()

    def other(self):
        log_entry({"method": self.command, "target": self.path})
        self.refuse(405)

    do_GET = do_POST = do_HEAD = do_PUT = do_DELETE = other


def control_loop():
    for line in sys.stdin:
        try:
            command = json.loads(line)
            op = command.get("op")
            reply = {"ok": True}
            if op == "script":
                with LOCK:
                    SCRIPTS[command["path"]] = command["behaviour"]
            elif op == "clear_scripts":
                with LOCK:
                    SCRIPTS.clear()
            elif op == "log":
                with LOCK:
                    reply["log"] = list(LOG)
            elif op == "clear_log":
                with LOCK:
                    LOG.clear()
            else:
                reply = {"ok": False, "error": "unknown op"}
        except (ValueError, KeyError, AttributeError) as e:
            reply = {"ok": False, "error": str(e)}
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()
    STOP.set()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["https", "proxy"], required=True)
    parser.add_argument("--root")
    parser.add_argument("--certs")
    args = parser.parse_args()

    if args.mode == "https":
        ca_file, cert, key = make_certificates(args.certs)
        FileHandler.root = args.root
        server = QuietServer(("127.0.0.1", 0), FileHandler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
        hello = {"port": server.server_address[1], "ca_file": ca_file}
    else:
        server = QuietServer(("127.0.0.1", 0), ProxyHandler)
        hello = {"port": server.server_address[1]}

    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
    sys.stdout.write(json.dumps(hello) + "\n")
    sys.stdout.flush()
    control_loop()
    # Handler threads may sit in a stalled answer; they are daemons and end with the process.
    os._exit(0)


if __name__ == "__main__":
    main()
