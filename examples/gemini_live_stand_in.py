#!/usr/bin/env python3
"""Local STAND-IN for the gemini_live_with_tool example: the Gemini Live WebSocket, not a model.

It serves the Live API's BidiGenerateContent endpoint on plain ws:// (loopback only), checks every
client message against the API's published message definitions, confirms the setup, takes the
streamed input audio, and once the audio has stopped for half a second transcribes a scripted
question, calls the setup's weather tool, and after the tool response answers with a scripted
transcript and half a second of 24 kHz tone, then waits for the example to close the connection.

    gemini_live_stand_in.py [--port-file PATH]
    gemini_live_stand_in.py [--check] --run build/default/examples/gemini_live_with_tool gemini-live-test question.wav answer
"""
import base64
import binascii
import json
import os
import re
import select
import socketserver
import sys
import threading
import time
import wave

sys.dont_write_bytecode = True  # importing the harness leaves no cache in the source tree
import stand_in_harness  # noqa: E402

PATH = "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent"
KEY = "stand-in-key"
QUIET_SECONDS = 0.5
INPUT_FILE, OUTPUT_DIR = "question.wav", "answer"
INPUT_RATE, OUTPUT_RATE = 16000, 24000
QUESTION = "What is the weather in Oslo?"
CALL_ID = "function-call-4193208831462815347"
ANSWER = "According to the weather tool, Oslo has 18 degrees Celsius and light rain."


# ---- The client messages as the Live API defines them (BidiGenerateContentClientMessage and the types
# it holds). A field is (type, allowed values or nested fields); every message field is optional
# unless listed in REQUIRED. Unknown fields are refused, as the service refuses them.

def check_fields(value, fields, where, problems, required=()):
    if not isinstance(value, dict):
        problems.append(f"{where} is not an object")
        return
    for name in required:
        if name not in value:
            problems.append(f"{where} lacks {name}")
    for name, item in value.items():
        if name not in fields:
            problems.append(f"{where} has the unknown field {name}")
            continue
        fields[name](item, f"{where}.{name}", problems)


def string(pattern=None, values=None):
    def check(value, where, problems):
        if not isinstance(value, str):
            problems.append(f"{where} is not a string")
        elif values is not None and value not in values:
            problems.append(f"{where} is {value!r}, not one of {sorted(values)}")
        elif pattern is not None and not re.fullmatch(pattern, value):
            problems.append(f"{where} is {value!r}, which does not match {pattern}")
    return check


def number(value, where, problems):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        problems.append(f"{where} is not a number")


def integer(value, where, problems):
    if isinstance(value, bool) or not isinstance(value, int):
        problems.append(f"{where} is not an integer")


def boolean(value, where, problems):
    if not isinstance(value, bool):
        problems.append(f"{where} is not a boolean")


def any_json(value, where, problems):
    pass


def obj(fields, required=()):
    return lambda value, where, problems: check_fields(value, fields, where, problems, required)


def array(item):
    def check(value, where, problems):
        if not isinstance(value, list):
            problems.append(f"{where} is not an array")
            return
        for i, element in enumerate(value):
            item(element, f"{where}[{i}]", problems)
    return check


def base64_bytes(value, where, problems):
    try:
        base64.b64decode(value, validate=True)
    except (TypeError, binascii.Error, ValueError):
        problems.append(f"{where} is not base64")


BLOB = obj({"mimeType": string(), "data": base64_bytes}, required=("mimeType", "data"))
PART = obj({"text": string(), "inlineData": BLOB, "thought": boolean, "functionCall": any_json,
            "functionResponse": any_json, "fileData": any_json, "executableCode": any_json,
            "codeExecutionResult": any_json})
CONTENT = obj({"role": string(values={"user", "model"}), "parts": array(PART)})
FUNCTION_DECLARATION = obj({
    "name": string(pattern=r"[A-Za-z_][A-Za-z0-9_.:-]{0,63}"), "description": string(),
    "behavior": string(values={"UNSPECIFIED", "BLOCKING", "NON_BLOCKING"}),
    "parameters": any_json, "parametersJsonSchema": any_json, "response": any_json, "responseJsonSchema": any_json,
}, required=("name",))
TOOL = obj({"functionDeclarations": array(FUNCTION_DECLARATION), "googleSearch": any_json,
            "googleSearchRetrieval": any_json, "codeExecution": any_json, "urlContext": any_json})
GENERATION_CONFIG = obj({
    "candidateCount": integer, "maxOutputTokens": integer, "temperature": number, "topP": number,
    "topK": integer, "presencePenalty": number, "frequencyPenalty": number, "seed": integer,
    "responseModalities": array(string(values={"TEXT", "IMAGE", "AUDIO"})), "speechConfig": any_json,
    "mediaResolution": string(), "enableAffectiveDialog": boolean, "thinkingConfig": any_json,
})
SETUP = obj({
    "model": string(pattern=r"models/[^/]+"), "generationConfig": GENERATION_CONFIG,
    "systemInstruction": CONTENT, "tools": array(TOOL), "realtimeInputConfig": any_json,
    "sessionResumption": obj({"handle": string(), "transparent": boolean}),
    "contextWindowCompression": any_json, "inputAudioTranscription": obj({}),
    "outputAudioTranscription": obj({}), "proactivity": obj({"proactiveAudio": boolean}),
}, required=("model",))
REALTIME_INPUT = obj({"mediaChunks": array(BLOB), "audio": BLOB, "video": BLOB, "activityStart": obj({}),
                      "activityEnd": obj({}), "audioStreamEnd": boolean, "text": string()})
FUNCTION_RESPONSE = obj({
    "id": string(), "name": string(), "response": obj({name: any_json for name in ("output", "error")}),
    "willContinue": boolean, "scheduling": string(values={"SCHEDULING_UNSPECIFIED", "SILENT", "WHEN_IDLE", "INTERRUPT"}),
}, required=("name", "response"))
CLIENT_CONTENT = obj({"turns": array(CONTENT), "turnComplete": boolean})
TOOL_RESPONSE = obj({"functionResponses": array(FUNCTION_RESPONSE)}, required=("functionResponses",))
CLIENT_MESSAGE = {"setup": SETUP, "clientContent": CLIENT_CONTENT, "realtimeInput": REALTIME_INPUT,
                  "toolResponse": TOOL_RESPONSE}


def message_problems(message):
    """What in one client message the published definitions do not allow: exactly one member."""
    problems = []
    if not isinstance(message, dict) or len(message) != 1:
        return [f"a client message has not exactly one member: {message!r:.200}"]
    check_fields(message, CLIENT_MESSAGE, "message", problems)
    kind = next(iter(message))
    if kind == "realtimeInput":
        members = message[kind]
        if isinstance(members, dict) and len(members) != 1:
            problems.append(f"a realtimeInput carries {sorted(members)}, not one input")
        audio = members.get("audio") if isinstance(members, dict) else None
        if isinstance(audio, dict) and not re.fullmatch(r"audio/pcm(;rate=\d+)?", str(audio.get("mimeType"))):
            problems.append(f"input audio of the type {audio.get('mimeType')!r}")
    return problems


class Handler(stand_in_harness.WebSocketHandler):
    def handle(self):
        self.conn = self.request
        try:
            if self.handshake():
                self.converse()
        except (OSError, ConnectionError, ValueError) as e:
            self.server.problems.append(f"the conversation broke off: {e}")

    def handshake(self):
        request = self.read_upgrade()
        if request is None:
            return False
        method, target, headers = request
        self.server.log.append(("request", method, target))
        self.server.log.append(("key", headers.get("x-goog-api-key", "")))
        if headers.get("upgrade", "").lower() != "websocket" or headers.get("sec-websocket-version") != "13":
            self.server.problems.append(f"not a WebSocket opening handshake: {method} {target}")
        if target != PATH or headers.get("x-goog-api-key") != KEY:
            self.conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            return False
        self.accept_upgrade(headers)
        return True

    def send_message(self, message):
        # The service sends its JSON messages in binary frames.
        self.send_frame(0x2, json.dumps(message).encode())

    def receive(self, timeout=None):
        """The next client message, checked; None at a close frame or, with a timeout, when none came."""
        if timeout is not None and not select.select([self.conn], [], [], timeout)[0]:
            return "timeout"
        opcode, payload = self.read_message()
        if opcode == 0x8:
            self.server.log.append(("closed by", "client"))
            self.send_frame(0x8, payload[:2])
            return None
        message = json.loads(payload)
        problems = message_problems(message)
        self.server.problems.extend(problems)
        self.server.log.append(("message", next(iter(message), None) if isinstance(message, dict) else None))
        return message

    def converse(self):
        message = self.receive(timeout=10)
        if not isinstance(message, dict) or "setup" not in message:
            self.server.problems.append(f"the first message is not the setup: {message!r:.200}")
            return
        setup = self.server.setup = message["setup"]
        self.send_message({"setupComplete": {}})
        # The streamed question, until it has stopped for a while.
        audio_bytes, last_audio = 0, None
        while True:
            message = self.receive(timeout=0.1)
            if message is None:
                return
            if message == "timeout":
                if last_audio is not None and time.monotonic() - last_audio > QUIET_SECONDS:
                    break
                continue
            audio = message.get("realtimeInput", {}).get("audio")
            if audio is not None:
                if audio.get("mimeType") != f"audio/pcm;rate={INPUT_RATE}":
                    self.server.problems.append(f"input audio of the type {audio.get('mimeType')!r}")
                audio_bytes += len(base64.b64decode(audio.get("data", "")))
                last_audio = time.monotonic()
        self.server.audio_bytes = audio_bytes
        self.send_message({"serverContent": {"inputTranscription": {"text": QUESTION}}})
        # The call names a tool of the setup, with arguments of its declared schema.
        declarations = [d for tool in setup.get("tools", []) for d in tool.get("functionDeclarations", [])]
        weather = next((d for d in declarations if d.get("name") == "get_weather"), None)
        if weather is None:
            self.server.problems.append(f"the setup declares no get_weather tool: {declarations!r:.300}")
            return
        schema = weather.get("parametersJsonSchema", {})
        if "city" not in schema.get("properties", {}):
            self.server.problems.append(f"get_weather declares no city argument: {schema!r}")
        self.send_message({"toolCall": {"functionCalls": [{"id": CALL_ID, "name": "get_weather",
                                                           "args": {"city": "Oslo"}}]}})
        deadline = time.monotonic() + 10
        while True:
            message = self.receive(timeout=max(0.0, deadline - time.monotonic()))
            if message is None:
                return
            if message == "timeout":
                self.server.problems.append("no tool response within 10 s")
                return
            if "toolResponse" in message:
                break
        responses = message["toolResponse"].get("functionResponses", [])
        self.server.tool_responses = responses
        if [r.get("id") for r in responses] != [CALL_ID] or responses[0].get("name") != "get_weather":
            self.server.problems.append(f"the tool response does not answer the call: {responses!r:.300}")
            return
        # The answer: audio and its transcript in pieces, then the ends of the generation and the turn.
        answer = stand_in_harness.tone(0.5, OUTPUT_RATE)
        words = ANSWER.split(" ")
        for i, start in enumerate(range(0, len(answer), 4800)):
            content = {"modelTurn": {"parts": [{"inlineData": {
                "mimeType": f"audio/pcm;rate={OUTPUT_RATE}",
                "data": base64.b64encode(answer[start:start + 4800]).decode()}}]}}
            piece = words[i * 3:(i + 1) * 3] if start + 4800 < len(answer) else words[i * 3:]
            if piece:
                content["outputTranscription"] = {"text": " ".join(piece) + " "}
            self.send_message({"serverContent": content})
        self.send_message({"serverContent": {"generationComplete": True}})
        self.send_message({"serverContent": {"turnComplete": True},
                           "usageMetadata": {"promptTokenCount": 212, "responseTokenCount": 40,
                                             "totalTokenCount": 252}})
        # As the service does, the connection stays open for a further turn: the example ends it.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            message = self.receive(timeout=max(0.0, deadline - time.monotonic()))
            if message is None:
                return
        self.server.problems.append("the example did not close the connection within 10 s of the answer")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def make_server():
    server = Server(("127.0.0.1", 0), Handler)
    server.log, server.problems, server.audio_bytes, server.started = [], [], 0, time.time()
    server.setup, server.tool_responses = None, []
    # The input the example reads: one second of tone, 16 kHz mono.
    with wave.open(INPUT_FILE, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(INPUT_RATE)
        out.writeframes(stand_in_harness.tone(1.0, INPUT_RATE))
    return server


def example_env(port):
    return {"QORV_GEMINI_LIVE_STAND_IN": f"ws://127.0.0.1:{port}"}


def check(output, server):
    failures = list(server.problems)
    if server.log[:3] != [("request", "GET", PATH), ("key", KEY), ("message", "setup")]:
        failures.append(f"unexpected start of the session: {server.log[:3]}")
    setup = server.setup or {}
    if setup.get("model") != "models/gemini-live-test":
        failures.append(f"the setup names the model {setup.get('model')!r}")
    if setup.get("generationConfig", {}).get("responseModalities") != ["AUDIO"]:
        failures.append(f"the setup asks for {setup.get('generationConfig')!r}")
    if ("closed by", "client") not in server.log:
        failures.append("the example did not end the session after the answer")
    if server.audio_bytes < 2 * INPUT_RATE:
        failures.append(f"only {server.audio_bytes} bytes of input audio arrived")
    outputs = [r.get("response", {}).get("output") for r in server.tool_responses]
    if outputs != ["Oslo: 18 degrees Celsius, light rain"]:
        failures.append(f"the tool response carries {outputs!r}")
    if '[tool] get_weather({"city":"Oslo"})' not in output:
        failures.append("the example did not print the tool call")
    for name in ("output.txt", "output.wav"):
        path = os.path.join(OUTPUT_DIR, name)
        if os.path.exists(path) and os.path.getmtime(path) < server.started:
            failures.append(f"{path} is left from an earlier run")
    try:
        with open(os.path.join(OUTPUT_DIR, "output.txt")) as f:
            text = f.read()
        if ANSWER not in text:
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
