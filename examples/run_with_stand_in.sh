#!/usr/bin/env bash
# Runs an example program against the local STAND-IN server (examples/stand_in_server.py: scripted
# answers, not a real model), which it starts on a free 127.0.0.1 port and stops afterwards.
#
#   examples/run_with_stand_in.sh <example-binary> [--expect REGEX]...
#
# The example's name picks the model identifiers that point it at the stand-in. Each --expect
# pattern (extended regex) must match the output, else the script fails: CTest's smoke check.
set -euo pipefail

EXAMPLE="$1"
shift
EXPECT=()
while [ $# -gt 0 ]; do
  case "$1" in
    --expect) EXPECT+=("$2"); shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PORT_FILE="$(mktemp -u)"
OUTPUT="$(mktemp)"
python3 "$HERE/stand_in_server.py" --port-file "$PORT_FILE" >/dev/null &
SERVER_PID=$!
cleanup() {
  kill "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  rm -f "$PORT_FILE" "$OUTPUT"
}
trap cleanup EXIT
for _ in $(seq 1 100); do
  [ -s "$PORT_FILE" ] && break
  sleep 0.05
done
[ -s "$PORT_FILE" ] || { echo "the stand-in server did not start" >&2; exit 1; }
URL="http://127.0.0.1:$(cat "$PORT_FILE")"
export QORV_API_KEY=stand-in-key

echo "== against the local STAND-IN server at $URL (scripted answers, not a real model)"
run() {
  echo "\$ $(basename "$EXAMPLE") $*"
  "$EXAMPLE" "$@"
}
{
  case "$(basename "$EXAMPLE")" in
    stream_with_tool)
      run "openai-chat-completions/$URL/v1:stand-in-model"
      ;;
    structured_output)
      # Two wire forms, one program: a Chat Completions endpoint (address in the identifier) and
      # the Anthropic Messages API (address from QORV_BASE_URL).
      run "openai-chat-completions/$URL/v1:stand-in-model"
      QORV_BASE_URL="$URL" run "anthropic/stand-in-model"
      ;;
    embeddings)
      run "openai/$URL/v1:stand-in-embedder"
      ;;
    tool_selection)
      run "dirido/$URL/v1:stand-in-decider" "openai-chat-completions/$URL/v1:stand-in-model"
      ;;
    *)
      echo "no stand-in setup for $(basename "$EXAMPLE")" >&2
      exit 2
      ;;
  esac
} 2>&1 | tee "$OUTPUT"

for pattern in "${EXPECT[@]}"; do
  grep -Eq -- "$pattern" "$OUTPUT" || { echo "FAILED: the output has no match for: $pattern" >&2; exit 1; }
done
