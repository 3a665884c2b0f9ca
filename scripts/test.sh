#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (release build, then ASan+UBSan); builds a small
# program against the installed release package and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)

# Configures, builds and tests one preset.
run_preset() {
  local preset=$1
  echo "== preset: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
}

# Installs the release build into a temporary prefix and builds tests/install_consumer against it, once
# through the CMake package and once through pkg-config, outside the source tree.
check_install() {
  echo "== installed package"
  local tmp
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' RETURN
  cmake --install build/default --prefix "$tmp/prefix" >/dev/null
  cmake -S tests/install_consumer -B "$tmp/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
  cmake --build "$tmp/build"
  "$tmp/build/consumer"
  local pc_flags
  pc_flags=$(PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig" pkg-config --cflags --libs qorv_zavodizod)
  # shellcheck disable=SC2086
  clang++-19 tests/install_consumer/main.cpp $pc_flags -o "$tmp/consumer_pc"
  "$tmp/consumer_pc"
}

run_preset default
check_install
# The fuzz targets run 1 s each here (their corpus plus a short search) instead of the 20 s a plain
# `ctest --preset asan` gives them; QORV_FUZZ_SECONDS=20 bash scripts/test.sh restores the long run.
QORV_FUZZ_SECONDS=${QORV_FUZZ_SECONDS:-1} run_preset asan

# ThreadSanitizer: only the realtime tests (their target and what it links), to keep CI short.
run_preset tsan
