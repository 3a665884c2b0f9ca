#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and the tests' npm packages. Fast when
# all are present.
set -euo pipefail

PACKAGES=(
  cmake ninja-build ccache pkg-config
  clang-19 lld-19 libclang-rt-19-dev llvm-19 gdb
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev openssl libspdlog-dev libfmt-dev libpcre2-dev libmagic-dev libvips-dev libyaml-cpp-dev libzip-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev libsimdjson-dev
  json-schema-test-suite python3-jinja2
  ffmpeg
  libavformat-dev libavcodec-dev libavdevice-dev libavutil-dev libswresample-dev libswscale-dev
  portaudio19-dev alsa-utils
  protobuf-compiler-grpc libgrpc++-dev libprotobuf-dev protobuf-compiler
  libsoxr-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev libnice-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

if [ ${#missing[@]} -ne 0 ]; then
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The LiveKit tests' room stand-in on werift (an independent WebRTC stack) runs on Node.js with the
# packages pinned in tests/realtime_livekit/werift/package-lock.json (left out with --no-test-deps).
if [ "${1:-}" = "--no-test-deps" ]; then exit 0; fi
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "Installing: nodejs npm"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ ! -f "$ROOT/tests/realtime_livekit/werift/node_modules/.package-lock.json" ] ||
   [ "$ROOT/tests/realtime_livekit/werift/package-lock.json" -nt "$ROOT/tests/realtime_livekit/werift/node_modules/.package-lock.json" ]; then
  npm ci --prefix "$ROOT/tests/realtime_livekit/werift" --no-audit --no-fund
fi
