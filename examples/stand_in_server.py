#!/usr/bin/env python3
"""Local STAND-IN for a Chat Completions endpoint, used by the main-job example.

It is not a model: it serves scripted answers. A question gets a streamed call of the
"get_weather" tool (its arguments split over several chunks); once the conversation holds the
tool's result, it streams a short answer quoting that result. Plain (non-streamed) requests get
the same turns as one JSON completion.

    stand_in_server.py [--port N] [--port-file PATH]

Listens on 127.0.0.1 (port 0: any free port) and writes the port to --port-file when given.
"""
import argparse
import json
import re
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MODEL = "stand-in-model"


def chunk(delta, finish=None, usage=None):
    body = {"id": "chatcmpl-standin", "object": "chat.completion.chunk", "created": int(time.time()),
            "model": MODEL, "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
    if usage is not None:
        body["choices"] = []
        body["usage"] = usage
    return body


def turn(messages):
    """The scripted turn: ("tool", city) or ("text", answer)."""
    tool_results = [m for m in messages if m.get("role") == "tool"]
    if tool_results:
        return "text", "According to the weather tool, " + str(tool_results[-1].get("content", "")) + \
            " (This answer comes from the local stand-in server, not a real model.)"
    question = ""
    for m in messages:
        if m.get("role") == "user":
            content = m.get("content")
            if isinstance(content, list):
                question = " ".join(p.get("text", "") for p in content if isinstance(p, dict))
            elif isinstance(content, str):
                question = content
    match = re.search(r"\bin ([A-Z][\w-]*)", question)
    return "tool", match.group(1) if match else "Paris"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # keep the example's output clean
        pass

    def do_POST(self):
        if not self.path.rstrip("/").endswith("/chat/completions"):
            return self.reply_json(404, {"error": {"message": "Unknown path " + self.path, "type": "not_found"}})
        if not self.headers.get("Authorization", "").startswith("Bearer "):
            return self.reply_json(401, {"error": {"message": "Missing bearer key", "type": "auth"}})
        length = int(self.headers.get("Content-Length", "0"))
        request = json.loads(self.rfile.read(length) or b"{}")
        kind, value = turn(request.get("messages", []))
        usage = {"prompt_tokens": 42, "completion_tokens": 17, "total_tokens": 59}
        if not request.get("stream"):
            message = {"role": "assistant", "content": value if kind == "text" else None}
            if kind == "tool":
                message["tool_calls"] = [{"id": "call_standin_1", "type": "function", "function": {
                    "name": "get_weather", "arguments": json.dumps({"city": value})}}]
            return self.reply_json(200, {"id": "chatcmpl-standin", "object": "chat.completion", "model": MODEL,
                                         "choices": [{"index": 0, "message": message,
                                                      "finish_reason": "tool_calls" if kind == "tool" else "stop"}],
                                         "usage": usage})
        if kind == "tool":
            args = json.dumps({"city": value})
            cut = len(args) // 2
            chunks = [chunk({"role": "assistant", "content": "Let me check the weather. "}),
                      chunk({"tool_calls": [{"index": 0, "id": "call_standin_1", "type": "function",
                                             "function": {"name": "get_weather", "arguments": ""}}]}),
                      chunk({"tool_calls": [{"index": 0, "function": {"arguments": args[:cut]}}]}),
                      chunk({"tool_calls": [{"index": 0, "function": {"arguments": args[cut:]}}]}),
                      chunk({}, "tool_calls")]
        else:
            words = re.findall(r"\S+\s*", value)
            chunks = [chunk({"role": "assistant", "content": ""})] + [chunk({"content": w}) for w in words]
            chunks.append(chunk({}, "stop"))
        chunks.append(chunk({}, usage=usage))
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for c in chunks:
            self.write_chunk("data: " + json.dumps(c) + "\n\n")
            time.sleep(0.03)
        self.write_chunk("data: [DONE]\n\n")
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def write_chunk(self, text):
        data = text.encode()
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def reply_json(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    options = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", options.port), Handler)
    port = server.server_address[1]
    if options.port_file:
        with open(options.port_file + ".tmp", "w") as f:
            f.write(str(port))
        import os
        os.replace(options.port_file + ".tmp", options.port_file)
    print(f"stand-in Chat Completions server (scripted, not a real model) on http://127.0.0.1:{port}/v1", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
