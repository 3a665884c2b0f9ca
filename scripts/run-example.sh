#!/usr/bin/env bash
# The main job: builds the example program and runs it.
#
#   scripts/run-example.sh                         against the local STAND-IN server (scripted answers)
#   scripts/run-example.sh <model-id> [question]     against a real Chat Completions endpoint
#
# <model-id> examples: openai-chat-completions/gpt-4o-mini, groq/llama-3.1-8b-instant,
# openai-chat-completions/https://host/v1:model. The model id may also come from QORV_MODEL_ID.
# The key comes from QORV_API_KEY, else the provider's own variable (never from the command line).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

MODEL_ID="${1:-${QORV_MODEL_ID:-}}"
QUESTION="${2:-What is the weather in Paris right now? Use the tool.}"

bash scripts/install-deps.sh --no-test-deps
cmake --preset default >/dev/null
# All cores by default; QORV_BUILD_JOBS caps it (e.g. on a shared machine).
cmake --build --preset default -j"${QORV_BUILD_JOBS:-$(nproc)}" --target chat_with_tool
EXAMPLE="$ROOT/build/default/examples/chat_with_tool"

if [ -n "$MODEL_ID" ]; then
  echo "== running against the real endpoint of $MODEL_ID"
  exec "$EXAMPLE" "$MODEL_ID" "$QUESTION"
fi

echo "== no model id given: running against the local STAND-IN server (scripted answers, not a real model)"
PORT_FILE="$(mktemp -u)"
python3 examples/stand_in_server.py --port-file "$PORT_FILE" &
SERVER_PID=$!
cleanup() {
  kill "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  rm -f "$PORT_FILE"
}
trap cleanup EXIT
for _ in $(seq 1 100); do
  [ -s "$PORT_FILE" ] && break
  sleep 0.05
done
[ -s "$PORT_FILE" ] || { echo "the stand-in server did not start" >&2; exit 1; }
PORT="$(cat "$PORT_FILE")"
QORV_API_KEY=stand-in-key "$EXAMPLE" "openai-chat-completions/http://127.0.0.1:$PORT/v1:stand-in-model" "$QUESTION"
