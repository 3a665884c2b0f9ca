#!/usr/bin/env python3
"""Local STAND-IN for the realtime_to_files example: the OpenAI Realtime WebSocket, not a model.

It serves TLS with a throw-away certificate for api.openai.com (made with the openssl command in
a temporary directory), takes the session update and the appended input audio, and once the
audio has stopped for half a second answers with a scripted transcript and half a second of
24 kHz tone, then waits for the example to close the connection.

    realtime_stand_in.py [--port-file PATH]
    realtime_stand_in.py [--check] --run build/default/examples/realtime_to_files gpt-realtime question.wav answer
"""
import atexit
import base64
import json
import os
import select
import shutil
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import wave

sys.dont_write_bytecode = True  # importing the harness leaves no cache in the source tree
import stand_in_harness  # noqa: E402

HOST = "api.openai.com"
QUIET_SECONDS = 0.5
INPUT_FILE, OUTPUT_DIR = "question.wav", "answer"
OUTPUT_RATE = 24000


def transcript_of(seconds):
    return (f"I heard {seconds:.1f} seconds of audio. "
            "This answer comes from the local stand-in server, not a real model.")


class Handler(stand_in_harness.WebSocketHandler):
    def handle(self):
        try:
            self.conn = self.server.tls.wrap_socket(self.request, server_side=True)
            if not self.handshake():
                return
            self.converse()
        except (OSError, ssl.SSLError, ConnectionError):
            pass

    def handshake(self):
        request = self.read_upgrade()
        if request is None:
            return False
        _, target, headers = request
        self.server.log.append(("path", target))
        self.server.log.append(("authorization", headers.get("authorization", "")))
        self.accept_upgrade(headers)
        return True

    def send_event(self, event):
        self.send_frame(0x1, json.dumps(event).encode())

    def converse(self):
        audio_bytes, last_audio = 0, None
        while True:
            # Waits between messages only: a message once begun is read whole.
            if not self.conn.pending() and not select.select([self.conn], [], [], 0.1)[0]:
                if last_audio is not None and time.monotonic() - last_audio > QUIET_SECONDS:
                    break
                continue
            opcode, payload = self.read_message()
            if opcode == 0x8:
                return
            event = json.loads(payload)
            self.server.log.append(("event", event.get("type")))
            if event.get("type") == "session.update":
                self.send_event({"type": "session.updated", "session": event.get("session", {})})
            elif event.get("type") == "input_audio_buffer.append":
                audio_bytes += len(base64.b64decode(event.get("audio", "")))
                last_audio = time.monotonic()
        self.server.audio_bytes = audio_bytes
        # The session sends 24 kHz 16-bit mono PCM; the trailing silence is part of it.
        words = transcript_of(audio_bytes / (2 * OUTPUT_RATE)).split(" ")
        for i, word in enumerate(words):
            self.send_event({"type": "response.output_audio_transcript.delta",
                             "delta": word + (" " if i + 1 < len(words) else "")})
        answer = stand_in_harness.tone(0.5, OUTPUT_RATE)
        for start in range(0, len(answer), 4800):
            self.send_event({"type": "response.output_audio.delta",
                             "delta": base64.b64encode(answer[start:start + 4800]).decode()})
        self.send_event({"type": "response.done", "response": {"status": "completed"}})
        # As the provider does, the connection stays open for a further turn: the example ends it.
        self.conn.settimeout(10.0)
        try:
            while self.read_message()[0] != 0x8:
                pass
        except socket.timeout:
            return
        except (OSError, ConnectionError):
            pass  # a connection dropped without a close frame is ended too
        self.server.log.append(("closed by", "client"))


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


CERT_DIR = tempfile.mkdtemp(prefix="realtime-stand-in-")
atexit.register(shutil.rmtree, CERT_DIR, True)
CERT_FILE = os.path.join(CERT_DIR, "stand-in-cert.pem")


def make_server():
    key = os.path.join(CERT_DIR, "stand-in-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-keyout", key,
                    "-out", CERT_FILE, "-subj", "/CN=" + HOST, "-addext", "subjectAltName=DNS:" + HOST],
                   check=True, capture_output=True)
    server = Server(("127.0.0.1", 0), Handler)
    server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.tls.load_cert_chain(CERT_FILE, key)
    server.send_lock = threading.Lock()
    server.log, server.audio_bytes, server.started = [], 0, time.time()
    # The input the example reads: one second of tone, 16 kHz mono.
    with wave.open(INPUT_FILE, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(16000)
        out.writeframes(stand_in_harness.tone(1.0, 16000))
    return server


def example_env(port):
    return {"QORV_REALTIME_STAND_IN": f"127.0.0.1:{port}", "QORV_REALTIME_STAND_IN_CA": CERT_FILE,
            "OPENAI_API_KEY": "stand-in-key"}


def check(output, server):
    failures = []
    if server.log[:3] != [("path", "/v1/realtime?model=gpt-realtime"), ("authorization", "Bearer stand-in-key"),
                          ("event", "session.update")]:
        failures.append(f"unexpected start of the session: {server.log[:3]}")
    if ("closed by", "client") not in server.log:
        failures.append("the example did not end the session after the answer")
    if server.audio_bytes < 2 * OUTPUT_RATE:
        failures.append(f"only {server.audio_bytes} bytes of input audio arrived")
    for name in ("output.txt", "output.wav"):
        path = os.path.join(OUTPUT_DIR, name)
        if os.path.exists(path) and os.path.getmtime(path) < server.started:
            failures.append(f"{path} is left from an earlier run")
    try:
        with open(os.path.join(OUTPUT_DIR, "output.txt")) as f:
            text = f.read()
        if "This answer comes from the local stand-in server" not in text:
            failures.append(f"the transcript file holds {text!r}")
    except OSError as e:
        failures.append(f"no transcript file: {e}")
    try:
        with wave.open(os.path.join(OUTPUT_DIR, "output.wav")) as answer:
            if answer.getframerate() != OUTPUT_RATE or answer.getnframes() != OUTPUT_RATE // 2:
                failures.append(f"the answer audio has {answer.getnframes()} frames at {answer.getframerate()} Hz")
    except (OSError, wave.Error) as e:
        failures.append(f"no answer audio file: {e}")
    return failures


if __name__ == "__main__":
    raise SystemExit(stand_in_harness.main(__doc__.splitlines()[0], make_server, example_env, check))
