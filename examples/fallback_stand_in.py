#!/usr/bin/env python3
"""Local STAND-IN for the fallback_catalog example: a Chat Completions endpoint, not a model.

Requests for the model "overloaded-model" fail with 503 (server overloaded), so the example's
primary processor fails; any other model gets one scripted sentence that names it.

    fallback_stand_in.py [--port-file PATH]
    fallback_stand_in.py [--check] --run build/default/examples/fallback_catalog examples/fallback_catalog.csv
"""
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.dont_write_bytecode = True  # importing the harness leaves no cache in the source tree
import stand_in_harness  # noqa: E402

FAILING_MODEL = "overloaded-model"
ANSWERING_MODEL = "stand-in-backup"


def answer_of(model):
    return (f"Paris is the capital of France. (Answered by the model '{model}' "
            "of the local stand-in server, not a real model.)")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        request = json.loads(self.rfile.read(length) or b"{}")
        model = request.get("model", "")
        with self.server.lock:
            self.server.models_asked.append(model)
        if not self.path.rstrip("/").endswith("/chat/completions"):
            return self.reply(404, {"error": {"message": "Unknown path " + self.path, "type": "not_found"}})
        if model == FAILING_MODEL:
            return self.reply(503, {"error": {"message": "The server is overloaded. Try again later.",
                                              "type": "server_error", "code": "overloaded"}})
        text = answer_of(model)
        usage = {"prompt_tokens": 20, "completion_tokens": 24, "total_tokens": 44}
        if not request.get("stream"):
            return self.reply(200, {"id": "chatcmpl-standin", "object": "chat.completion", "model": model,
                                    "choices": [{"index": 0, "finish_reason": "stop",
                                                 "message": {"role": "assistant", "content": text}}],
                                    "usage": usage})
        events = [{"choices": [{"index": 0, "delta": {"role": "assistant", "content": text}, "finish_reason": None}]},
                  {"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]},
                  {"choices": [], "usage": usage}]
        body = "".join("data: " + json.dumps(dict(e, id="chatcmpl-standin", object="chat.completion.chunk",
                                                  model=model)) + "\n\n" for e in events) + "data: [DONE]\n\n"
        self.send_bytes(200, "text/event-stream", body.encode())

    def reply(self, status, body):
        self.send_bytes(status, "application/json", json.dumps(body).encode())

    def send_bytes(self, status, content_type, data):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def make_server():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.lock = threading.Lock()
    server.models_asked = []
    return server


def example_env(port):
    base = f"openai-chat-completions/http://127.0.0.1:{port}/v1"
    return {"QORV_CATALOG_MODEL_PRIMARY": f"{base}:{FAILING_MODEL}",
            "QORV_CATALOG_MODEL_FALLBACK": f"{base}:{ANSWERING_MODEL}",
            "QORV_CATALOG_PRIMARY_API_KEY": "stand-in-key", "QORV_CATALOG_FALLBACK_API_KEY": "stand-in-key"}


def check(output, server):
    failures = []
    if server.models_asked != [FAILING_MODEL, ANSWERING_MODEL]:
        failures.append(f"expected the primary, then the fallback, to be asked; got {server.models_asked}")
    if answer_of(ANSWERING_MODEL) not in output:
        failures.append("the fallback's answer is not in the output")
    return failures


if __name__ == "__main__":
    raise SystemExit(stand_in_harness.main(__doc__.splitlines()[0], make_server, example_env, check))
