#!/usr/bin/env python3
"""Local STAND-IN for the batch_job example: the file and batch routes of the OpenAI API, not a model.

An uploaded batch input file becomes a job that reads "validating", then "in_progress", then
"completed" on successive status reads; its output file answers every request with one scripted
sentence that quotes the request's text.

    batch_stand_in.py [--port-file PATH]
    batch_stand_in.py [--check] --run build/default/examples/batch_job "openai/http://127.0.0.1:{port}/v1:stand-in-model" 0.2
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.dont_write_bytecode = True  # importing the harness leaves no cache in the source tree
import stand_in_harness  # noqa: E402

STATUSES = ["validating", "in_progress", "completed"]


def answer_of(text):
    return f"Stand-in answer to \"{text}\" (a scripted reply, not a real model)."


def texts_in(value):
    if isinstance(value, dict):
        return [t for k, v in value.items() for t in ([v] if k == "text" and isinstance(v, str) else texts_in(v))]
    if isinstance(value, list):
        return [t for v in value for t in texts_in(v)]
    return []


def output_line(request):
    body = request.get("body", {})
    text = answer_of(" ".join(texts_in(body.get("input"))))
    response = {"id": "resp_" + request["custom_id"], "object": "response", "created_at": int(time.time()),
                "model": body.get("model", ""), "status": "completed", "error": None, "incomplete_details": None,
                "output": [{"id": "msg_1", "type": "message", "role": "assistant", "status": "completed",
                            "content": [{"type": "output_text", "text": text, "annotations": []}]}],
                "usage": {"input_tokens": 12, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 16,
                          "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 28}}
    return {"id": "batch_req_" + request["custom_id"], "custom_id": request["custom_id"],
            "response": {"status_code": 200, "request_id": "req_standin", "body": response}, "error": None}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_POST(self):
        data = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        state = self.server
        with state.lock:
            state.calls.append("POST " + self.path)
            if self.path == "/v1/files":
                # The multipart body's file part holds one JSON request per line.
                requests = []
                for line in data.split(b"\n"):
                    try:
                        item = json.loads(line.strip(b"\r"))
                    except ValueError:
                        continue
                    if isinstance(item, dict) and "custom_id" in item:
                        requests.append(item)
                file_id = f"file-in-{len(state.files) + 1}"
                state.files[file_id] = "\n".join(json.dumps(output_line(r)) for r in requests) + "\n"
                return self.reply(200, {"id": file_id, "object": "file", "bytes": len(data),
                                        "created_at": int(time.time()), "filename": "batch_input.jsonl",
                                        "purpose": "batch"})
            if self.path == "/v1/batches":
                request = json.loads(data or b"{}")
                batch_id = f"batch_standin_{len(state.batches) + 1}"
                state.batches[batch_id] = {"input_file_id": request.get("input_file_id"), "reads": 0}
                return self.reply(200, self.batch_record(batch_id))
        return self.reply(404, {"error": {"message": "Unknown path " + self.path, "type": "not_found"}})

    def do_GET(self):
        state = self.server
        with state.lock:
            state.calls.append("GET " + self.path)
            parts = self.path.strip("/").split("/")
            if len(parts) == 3 and parts[:2] == ["v1", "batches"] and parts[2] in state.batches:
                state.batches[parts[2]]["reads"] += 1
                return self.reply(200, self.batch_record(parts[2]))
            if len(parts) == 4 and parts[:2] == ["v1", "files"] and parts[3] == "content":
                input_id = parts[2].replace("file-out-", "file-in-")
                if input_id in state.files:
                    return self.send_bytes(200, "application/octet-stream", state.files[input_id].encode())
        return self.reply(404, {"error": {"message": "Unknown path " + self.path, "type": "not_found"}})

    def batch_record(self, batch_id):
        job = self.server.batches[batch_id]
        status = STATUSES[min(job["reads"], len(STATUSES) - 1)]
        output = job["input_file_id"].replace("file-in-", "file-out-") if status == "completed" else None
        return {"id": batch_id, "object": "batch", "endpoint": "/v1/responses", "errors": None,
                "input_file_id": job["input_file_id"], "completion_window": "24h", "status": status,
                "output_file_id": output, "created_at": int(time.time())}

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
    server.files, server.batches, server.calls = {}, {}, []
    return server


def example_env(port):
    return {"QORV_API_KEY": "stand-in-key"}


def check(output, server):
    failures = []
    expected = ["POST /v1/files", "POST /v1/batches"]
    if server.calls[:2] != expected or "GET /v1/files/file-out-1/content" not in server.calls:
        failures.append(f"expected an upload, a job and a read of its output file; got {server.calls}")
    if sum(call == "GET /v1/batches/batch_standin_1" for call in server.calls) < len(STATUSES):
        failures.append("the job's status was not polled until it completed")
    for question in ("What is the capital of France?", "Name a prime number above 50.", "Translate 'cat' into German."):
        if answer_of(question) not in output:
            failures.append(f"no answer to {question!r} in the output")
    return failures


if __name__ == "__main__":
    raise SystemExit(stand_in_harness.main(__doc__.splitlines()[0], make_server, example_env, check))
