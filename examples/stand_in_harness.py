"""Shared runner of the example stand-ins: serves a stand-in on 127.0.0.1, or serves it while one
example program runs against it and checks what the program produced.

A stand-in module calls main() with its server and its check:

    <stand-in>.py [--port-file PATH]                  serve until interrupted
    <stand-in>.py [--check] --run EXAMPLE [ARGS...]   serve, run EXAMPLE against it, exit with its
                                                      status (with --check: fail unless the output
                                                      passes the stand-in's check)

In ARGS and in the stand-in's environment, "{port}" becomes the port the stand-in listens on. The
WebSocket stand-ins share WebSocketHandler and tone().
"""
import argparse
import base64
import hashlib
import math
import os
import socketserver
import struct
import subprocess
import sys
import threading


def main(description, make_server, example_env, check):
    """make_server(): a socketserver bound to 127.0.0.1 port 0.
    example_env(port): the variables the example needs to reach the stand-in.
    check(output, server): a list of failures (empty when the output is right)."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--port-file")
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--run", nargs=argparse.REMAINDER, metavar="EXAMPLE")
    options = parser.parse_args()

    server = make_server()
    port = server.server_address[1]
    label = f"stand-in server (scripted, not a real model) on 127.0.0.1:{port}"
    if not options.run:
        if options.port_file:
            with open(options.port_file + ".tmp", "w") as f:
                f.write(str(port))
            os.replace(options.port_file + ".tmp", options.port_file)
        print(label, flush=True)
        for name, value in example_env(port).items():
            print(f"  {name}={value}", flush=True)
        server.serve_forever()
        return 0

    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("== " + label, flush=True)
    env = dict(os.environ)
    env.update(example_env(port))
    argv = [arg.replace("{port}", str(port)) for arg in options.run]
    result = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            timeout=120)
    sys.stdout.write(result.stdout)
    server.shutdown()
    if result.returncode != 0:
        print(f"== the example exited with status {result.returncode}", flush=True)
        return result.returncode
    if options.check:
        failures = check(result.stdout, server)
        for failure in failures:
            print("== check failed: " + failure, flush=True)
        if failures:
            return 1
        print("== output checked", flush=True)
    return 0


def tone(seconds, rate, frequency=440.0):
    """PCM16 mono of a sine tone."""
    count = int(seconds * rate)
    return b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * frequency * i / rate))) for i in range(count))


class WebSocketHandler(socketserver.BaseRequestHandler):
    """Server side of RFC 6455 over self.conn (set by the subclass's handle()). A server with a
    `problems` list has unmasked client frames recorded in it; one with a `send_lock` sends under it."""

    def read_upgrade(self):
        """(method, target, headers) of the opening request; None when the client closed first."""
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.conn.recv(4096)
            if not chunk:
                return None
            data += chunk
        lines = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        headers = {k.strip().lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:] if ":" in line)}
        method, target = lines[0].split(" ")[:2]
        return method, target, headers

    def accept_upgrade(self, headers):
        accept = base64.b64encode(hashlib.sha1(
            (headers.get("sec-websocket-key", "") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        self.conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")

    def read_exact(self, count):
        data = b""
        while len(data) < count:
            chunk = self.conn.recv(count - len(data))
            if not chunk:
                raise ConnectionError("closed without a close frame")
            data += chunk
        return data

    def read_message(self):
        """(opcode, payload) of the next whole message; pings are answered here."""
        message, first_opcode = b"", None
        while True:
            head = self.read_exact(2)
            fin, opcode = head[0] & 0x80, head[0] & 0x0F
            length = head[1] & 0x7F
            if length == 126:
                length = struct.unpack(">H", self.read_exact(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self.read_exact(8))[0]
            if not head[1] & 0x80 and hasattr(self.server, "problems"):
                self.server.problems.append("a client frame is not masked")
            mask = self.read_exact(4) if head[1] & 0x80 else b"\0\0\0\0"
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self.read_exact(length)))
            if opcode == 0x9:
                self.send_frame(0xA, payload)
                continue
            if opcode >= 0x8:
                return opcode, payload
            first_opcode = first_opcode or opcode
            message += payload
            if fin:
                return first_opcode, message

    def send_frame(self, opcode, payload):
        length = len(payload)
        if length < 126:
            head = struct.pack(">BB", 0x80 | opcode, length)
        elif length < 65536:
            head = struct.pack(">BBH", 0x80 | opcode, 126, length)
        else:
            head = struct.pack(">BBQ", 0x80 | opcode, 127, length)
        lock = getattr(self.server, "send_lock", None)
        if lock is None:
            self.conn.sendall(head + payload)
            return
        with lock:
            self.conn.sendall(head + payload)
