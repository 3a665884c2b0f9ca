#!/usr/bin/env python3
"""Local STAND-IN for the provider endpoints the example programs call.

It is not a model: it serves scripted answers.
- Chat Completions (POST .../chat/completions):
  - a question gets a streamed call of the "get_weather" tool (its arguments split over several
    chunks) when the request offers that tool; once the conversation holds the tool's result, it
    streams a short answer quoting that result. Plain (non-streamed) requests get the same turns
    as one JSON completion;
  - a request with a JSON-schema response format gets a JSON answer filled in from that schema
    (describing the image it was sent, if any);
  - a one-token request with log-probabilities is a decision question (the decision model's
    road): "Yes" when the candidate tool's name shares a word with the user's messages.
- Anthropic Messages (POST /v1/messages, plain): a forced tool call gets an input filled in from
  the tool's schema, as for the response format above.
- Embeddings (POST .../embeddings): hashed bag-of-words vectors, so texts sharing words come out
  similar.

    stand_in_server.py [--port N] [--port-file PATH]

Listens on 127.0.0.1 (port 0: any free port) and writes the port to --port-file when given.
"""
import argparse
import base64
import hashlib
import json
import math
import re
import struct
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MODEL = "stand-in-model"
STAND_IN_NOTE = "(scripted by the local stand-in server, not a real model)"


def chunk(delta, finish=None, usage=None):
    body = {"id": "chatcmpl-standin", "object": "chat.completion.chunk", "created": int(time.time()),
            "model": MODEL, "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
    if usage is not None:
        body["choices"] = []
        body["usage"] = usage
    return body


def text_of(content):
    """The text parts of a message's content (a string or a list of parts)."""
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return " ".join(p.get("text", "") for p in content if isinstance(p, dict))
    return ""


def turn(messages, tool_names):
    """The scripted turn: ("tool", city) or ("text", answer)."""
    tool_results = [m for m in messages if m.get("role") == "tool"]
    if tool_results:
        return "text", "According to the weather tool, " + str(tool_results[-1].get("content", "")) + \
            " (This answer comes from the local stand-in server, not a real model.)"
    question = ""
    for m in messages:
        if m.get("role") == "user":
            question = text_of(m.get("content"))
    if "get_weather" not in tool_names:
        return "text", "I was given no weather tool, so I cannot look it up. " + STAND_IN_NOTE
    match = re.search(r"\bin ([A-Z][\w-]*)", question)
    return "tool", match.group(1) if match else "Paris"


# ---- structured output

def images_in(messages):
    """(media type, byte count) of each image part, in the Chat Completions or the Anthropic form."""
    found = []
    for m in messages:
        content = m.get("content")
        for part in content if isinstance(content, list) else []:
            if not isinstance(part, dict):
                continue
            if part.get("type") == "image_url":
                url = part.get("image_url", {}).get("url", "")
                head, _, data = url.partition(",")
                found.append((head[len("data:"):].split(";")[0] or "image", len(base64.b64decode(data or ""))))
            elif part.get("type") == "image":
                source = part.get("source", {})
                found.append((source.get("media_type", "image"), len(base64.b64decode(source.get("data", "")))))
    return found


def fill(schema, name, images):
    """A value that satisfies `schema` (the subset the examples use), naming what was received."""
    kind = schema.get("type")
    if "enum" in schema:
        return schema["enum"][0]
    if kind == "object":
        return {key: fill(sub, key, images) for key, sub in schema.get("properties", {}).items()}
    if kind == "array":
        return [fill(schema.get("items", {}), name, images)]
    if kind == "integer":
        return len(images)
    if kind == "number":
        return float(len(images))
    if kind == "boolean":
        return bool(images)
    seen = "; ".join(f"{media}, {size} bytes" for media, size in images) or "no image"
    return f"stand-in {name} (saw {seen})"


# ---- decisions

def decision_letter(prompt):
    """The option letter the stand-in picks for a yes/no question on a candidate tool: "Yes" when a
    word of the tool's name (longer than 3 letters) appears in the user's messages."""
    state, _, rest = prompt.removeprefix("State:\n").partition("\n\nQuestion: ")
    question, _, options = rest.partition("\nOptions:\n")
    letters = dict(re.findall(r"^([A-Z])\. (.+)$", options, re.M))
    by_option = {option: letter for letter, option in letters.items()}
    name = re.search(r'"candidate_name": "([^"]*)"', question)
    name = name.group(1) if name else ""
    try:
        messages = json.loads(state).get("messages", [])
        user_text = " ".join(json.dumps(m.get("contents")) for m in messages if m.get("role") == "user").lower()
    except (ValueError, AttributeError):
        user_text = state.lower()
    words = set(re.findall(r"[a-z]+", user_text))
    relevant = any(w in words for w in name.lower().split("_") if len(w) > 3)
    return by_option.get("Yes" if relevant else "No", "A"), letters


# ---- embeddings

DIMENSIONS = 256


def embed(text):
    """Hashed bag of words (each word cut to 5 letters), unit length: texts sharing no word score
    about 0, texts sharing many score near 1."""
    vector = [0.0] * DIMENSIONS
    for word in re.findall(r"[a-z]+", text.lower()):
        if len(word) < 3:
            continue
        digest = hashlib.sha256(word[:5].encode()).digest()
        vector[digest[0] % DIMENSIONS] += 1.0
    norm = math.sqrt(sum(v * v for v in vector)) or 1.0
    return [v / norm for v in vector]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # keep the example's output clean
        pass

    def do_POST(self):
        path = self.path.split("?")[0].rstrip("/")
        anthropic = path.endswith("/v1/messages")
        if anthropic and not self.headers.get("x-api-key"):
            return self.reply_json(401, {"type": "error", "error": {"type": "authentication_error",
                                                                    "message": "Missing x-api-key"}})
        if not anthropic and not self.headers.get("Authorization", "").startswith("Bearer "):
            return self.reply_json(401, {"error": {"message": "Missing bearer key", "type": "auth"}})
        length = int(self.headers.get("Content-Length", "0"))
        request = json.loads(self.rfile.read(length) or b"{}")
        if anthropic:
            return self.anthropic_messages(request)
        if path.endswith("/embeddings"):
            return self.embeddings(request)
        if path.endswith("/chat/completions"):
            if request.get("logprobs"):
                return self.decision(request)
            if request.get("response_format", {}).get("type") == "json_schema":
                return self.structured(request)
            return self.chat(request)
        return self.reply_json(404, {"error": {"message": "Unknown path " + self.path, "type": "not_found"}})

    def structured(self, request):
        schema = request["response_format"]["json_schema"].get("schema", {})
        answer = fill(schema, "answer", images_in(request.get("messages", [])))
        return self.reply_json(200, {
            "id": "chatcmpl-standin", "object": "chat.completion", "model": MODEL,
            "choices": [{"index": 0, "finish_reason": "stop",
                         "message": {"role": "assistant", "content": json.dumps(answer)}}],
            "usage": {"prompt_tokens": 85, "completion_tokens": 30, "total_tokens": 115}})

    def anthropic_messages(self, request):
        if request.get("stream"):
            return self.reply_json(400, {"type": "error", "error": {
                "type": "invalid_request_error", "message": "the stand-in answers plain requests only"}})
        choice = request.get("tool_choice") or {}
        tools = {t.get("name"): t for t in request.get("tools", [])}
        usage = {"input_tokens": 85, "output_tokens": 30}
        if choice.get("type") == "tool" and choice.get("name") in tools:
            tool = tools[choice["name"]]
            content = [{"type": "tool_use", "id": "toolu_standin_1", "name": tool["name"],
                        "input": fill(tool.get("input_schema", {}), "answer", images_in(request.get("messages", [])))}]
            stop = "tool_use"
        else:
            content = [{"type": "text", "text": "Hello " + STAND_IN_NOTE}]
            stop = "end_turn"
        return self.reply_json(200, {"id": "msg_standin", "type": "message", "role": "assistant",
                                     "model": request.get("model", MODEL), "content": content,
                                     "stop_reason": stop, "stop_sequence": None, "usage": usage})

    def embeddings(self, request):
        texts = request.get("input", [])
        texts = [texts] if isinstance(texts, str) else texts
        data = []
        for index, text in enumerate(texts):
            vector = embed(str(text))
            if request.get("encoding_format") == "base64":
                vector = base64.b64encode(struct.pack("<%df" % len(vector), *vector)).decode()
            data.append({"object": "embedding", "index": index, "embedding": vector})
        return self.reply_json(200, {"object": "list", "data": data, "model": request.get("model", MODEL),
                                     "usage": {"prompt_tokens": 8 * len(texts), "total_tokens": 8 * len(texts)}})

    def decision(self, request):
        prompt = text_of(request.get("messages", [{}])[-1].get("content"))
        letter, letters = decision_letter(prompt)
        top = [{"token": letter, "logprob": math.log(0.9)}] + \
              [{"token": other, "logprob": math.log(0.1 / max(1, len(letters) - 1))}
               for other in letters if other != letter]
        return self.reply_json(200, {
            "id": "chatcmpl-standin", "object": "chat.completion", "model": request.get("model", MODEL),
            "choices": [{"index": 0, "finish_reason": "length",
                         "message": {"role": "assistant", "content": letter},
                         "logprobs": {"content": [dict(top[0], top_logprobs=top)]}}],
            "usage": {"prompt_tokens": 120, "completion_tokens": 1, "total_tokens": 121}})

    def chat(self, request):
        tool_names = {t.get("function", {}).get("name") for t in request.get("tools", [])}
        kind, value = turn(request.get("messages", []), tool_names)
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
    print(f"stand-in server (scripted answers, not a real model) on http://127.0.0.1:{port}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
