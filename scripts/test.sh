#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (release build, then ASan+UBSan); builds a small
# program against the installed release package and runs it, and one against the installed sanitizer package.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# Configures and builds one preset; the optional rest is a command prefix (`chrt --idle 0`). The cache
# settings in $configure_args go to the configure step.
configure_args=()
build_preset() {
  local preset=$1
  shift
  echo "== preset: $preset (build)"
  "$@" cmake --preset "$preset" "${configure_args[@]}" >/dev/null
  "$@" cmake --build --preset "$preset" -j "$jobs"
}

# Installs the release build into a temporary prefix and builds tests/install_consumer against it, once
# through the CMake package and once through pkg-config, outside the source tree (unoptimised: the check is
# that they build, link and run); checks that the package refuses g++ and that its headers compile cleanly.
check_install() (
  echo "== installed package"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  cmake --install build/default --prefix "$tmp/prefix" >/dev/null
  # Test seams (endpoint and policy overrides) stay out of the installed headers.
  if grep -rEl 'set_gsheets_endpoints|AllowLoopbackUrls|OptionalPackageOverride|TracerReset' "$tmp/prefix/include"; then
    echo "test hooks in the installed headers" >&2
    exit 1
  fi
  cmake -S tests/install_consumer -B "$tmp/build" -G Ninja \
    -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_PREFIX_PATH="$tmp/prefix" >"$tmp/configure.log" 2>&1 ||
    { cat "$tmp/configure.log"; exit 1; }
  # The package's own searches stay quiet about what the system lacks.
  if grep 'Could NOT find' "$tmp/configure.log"; then
    echo "the installed package's configure reports a missing package" >&2
    exit 1
  fi
  cmake --build "$tmp/build"
  "$tmp/build/consumer"
  # A language-model program configures and builds where gRPC and protobuf are absent.
  cmake -S tests/install_consumer/models_only -B "$tmp/models_build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 \
    -DCMAKE_PREFIX_PATH="$tmp/prefix" -DCMAKE_DISABLE_FIND_PACKAGE_gRPC=ON -DCMAKE_DISABLE_FIND_PACKAGE_Protobuf=ON \
    >/dev/null
  cmake --build "$tmp/models_build"
  "$tmp/models_build/lm_only"
  # The xAI road as an optional component: found where gRPC and protobuf are, else left out with the package
  # found all the same; as a required one it fails without them.
  optional_xai() {
    rm -rf "$tmp/optional_build"
    cmake -S tests/install_consumer/optional_xai -B "$tmp/optional_build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 \
      -DCMAKE_PREFIX_PATH="$tmp/prefix" "$@" >"$tmp/optional.log" 2>&1
  }
  if ! { optional_xai && grep -q 'xai component found: yes' "$tmp/optional.log"; }; then
    cat "$tmp/optional.log"
    echo "the optional xai component is not found" >&2
    exit 1
  fi
  without_grpc=(-DCMAKE_DISABLE_FIND_PACKAGE_gRPC=ON -DCMAKE_DISABLE_FIND_PACKAGE_Protobuf=ON)
  if ! { optional_xai "${without_grpc[@]}" && grep -q 'xai component found: no' "$tmp/optional.log"; }; then
    cat "$tmp/optional.log"
    echo "without gRPC, an optional xai component fails or is found" >&2
    exit 1
  fi
  cmake --build "$tmp/optional_build"
  "$tmp/optional_build/lm_only"
  if optional_xai "${without_grpc[@]}" -DXAI_REQUIRED=ON || ! grep -q 'module gRPC' "$tmp/optional.log"; then
    cat "$tmp/optional.log"
    echo "without gRPC, a required xai component is found, or fails for another reason" >&2
    exit 1
  fi
  pc_flags=$(PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig" pkg-config --cflags --libs qorv_zavodizod)
  # shellcheck disable=SC2086
  clang++-19 tests/install_consumer/main.cpp $pc_flags -o "$tmp/consumer_pc"
  "$tmp/consumer_pc"
  pc_flags=$(PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig" pkg-config --cflags --libs qorv_zavodizod_models)
  # shellcheck disable=SC2086
  clang++-19 tests/install_consumer/lm_only.cpp $pc_flags -o "$tmp/lm_only_pc"
  # A language-model-only program needs none of the realtime, WebRTC and gRPC libraries, either way.
  for program in "$tmp/build/lm_only" "$tmp/lm_only_pc"; do
    if readelf -d "$program" | grep -E 'NEEDED.*lib(gst|nice|av(format|codec|device|util)|sw(resample|scale)|portaudio|soxr|jpeg|grpc|gpr|protobuf|absl)'; then
      echo "$program needs a library of a road it does not use" >&2
      exit 1
    fi
    "$program"
  done
  # Debian's default compiler (g++, as a build with no compiler named gets it) and g++-12 named are refused
  # at configure time, with the flag to set.
  for compiler in "" -DCMAKE_CXX_COMPILER=g++-12; do
    rm -rf "$tmp/gnu_build"
    # shellcheck disable=SC2086
    if env -u CXX cmake -S tests/install_consumer -B "$tmp/gnu_build" -G Ninja $compiler \
        -DCMAKE_PREFIX_PATH="$tmp/prefix" >"$tmp/gnu.log" 2>&1 ||
        ! grep -q -- '-DCMAKE_CXX_COMPILER=clang++-19' "$tmp/gnu.log"; then
      cat "$tmp/gnu.log"
      echo "a g++ consumer (${compiler:-no compiler named}) is not refused with the flag to set" >&2
      exit 1
    fi
  done
  # Every installed header, with the README example's code (a captureless lambda as a tool), compiles without
  # a warning with both compilers' -Wall -Wextra -Wshadow and the pkg-config flags.
  { (cd "$tmp/prefix/include" && find . -name '*.hpp' | sort | sed 's|^\./\(.*\)|#include <\1>|')
    cat examples/stream_with_tool.cpp; } >"$tmp/headers.cpp"
  pc_flags=$(PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig" pkg-config --cflags qorv_zavodizod)
  # shellcheck disable=SC2086
  g++-12 -fsyntax-only -Wall -Wextra -Wshadow -Werror $pc_flags "$tmp/headers.cpp" &
  gnu_headers=$!
  # shellcheck disable=SC2086
  clang++-19 -fsyntax-only -Wall -Wextra -Wshadow -Werror $pc_flags "$tmp/headers.cpp"
  wait "$gnu_headers"
)

# Builds tests/subproject_consumer, a project that adds this source tree with add_subdirectory and links
# qorv_zavodizod::models, and runs its program; the library's tests, examples and benchmarks are no part of
# that build: it defines no program but the consumer's. The parent sets the warning flags a project commonly
# sets, -Werror among them, which the library's sources compile under. Unoptimised, without debug information
# (the check is that it builds, links and runs); once with clang 19 and once with Debian's clang 14, whose
# build compiles every source of the library (the whole `all` target); its build trees, build/subproject and
# build/subproject14, are kept, so that a later run rebuilds only what changed. A g++ parent is refused at
# configure time, with the flag to set.
check_subproject() (
  echo "== subproject"
  parent_flags=(-DCMAKE_BUILD_TYPE= "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Werror")
  configure_subproject() {
    local dir=$1
    shift
    cmake -S tests/subproject_consumer -B "$dir" -G Ninja "${parent_flags[@]}" "$@" >"$dir.log" 2>&1 ||
      { cat "$dir.log"; exit 1; }
    # The library's searches stay quiet about what the system lacks, and leave the parent's build folder
    # to the parent (no compile_commands.json of the library's units).
    if grep 'Could NOT find' "$dir.log"; then
      echo "the subproject's configure ($dir) reports a missing package" >&2
      exit 1
    fi
    if [ -e "$dir/compile_commands.json" ]; then
      echo "the subproject writes a compile_commands.json into the parent's build folder ($dir)" >&2
      exit 1
    fi
  }
  mkdir -p build
  configure_subproject build/subproject -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
  programs=$(ninja -C build/subproject -t targets all | sed -n 's/^\([^:]*\): CXX_EXECUTABLE_LINKER_.*/\1/p')
  if [ "$programs" != "lm_only" ]; then
    echo "the subproject build defines these programs: $programs" >&2
    exit 1
  fi
  cmake --build build/subproject
  if readelf -d build/subproject/lm_only | grep -E 'NEEDED.*lib(gst|nice|av(format|codec|device|util)|sw(resample|scale)|portaudio|soxr|jpeg|grpc|gpr|protobuf|absl)'; then
    echo "the subproject's lm_only needs a library of a road it does not use" >&2
    exit 1
  fi
  build/subproject/lm_only
  configure_subproject build/subproject14 -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
  cmake --build build/subproject14 --target all
  build/subproject14/lm_only
  # Debian's default compiler (g++, as a build with no compiler named gets it) and g++-12 named.
  for compiler in "" -DCMAKE_CXX_COMPILER=g++-12; do
    rm -rf build/subproject_gnu
    # shellcheck disable=SC2086
    if env -u CXX cmake -S tests/subproject_consumer -B build/subproject_gnu -G Ninja $compiler \
        >build/subproject_gnu.log 2>&1 || ! grep -q -- '-DCMAKE_CXX_COMPILER=clang++-19' build/subproject_gnu.log; then
      cat build/subproject_gnu.log
      echo "a g++ parent (${compiler:-no compiler named}) is not refused with the flag to set" >&2
      exit 1
    fi
  done
  rm -rf build/subproject_gnu build/subproject_gnu.log
)

# The sanitizer build installed and linked the same two ways by the language-model consumer, which then runs
# under the sanitizers: the installed archives hold all their code and carry the sanitizers' link flags.
check_install_asan() (
  echo "== installed sanitizer package"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  cmake --install build/asan --prefix "$tmp/prefix" >/dev/null
  cmake -S tests/install_consumer -B "$tmp/build" -G Ninja \
    -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
  cmake --build "$tmp/build" --target lm_only
  pc_flags=$(PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig" pkg-config --cflags --libs qorv_zavodizod_models)
  # shellcheck disable=SC2086
  clang++-19 tests/install_consumer/lm_only.cpp $pc_flags -o "$tmp/lm_only_pc"
  for program in "$tmp/build/lm_only" "$tmp/lm_only_pc"; do
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1 LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" \
      "$program"
  done
)

# Runs a step in the background with its output kept in $logs/<name>; `finish <name>` waits for it, prints
# the output and stops the script if the step failed.
declare -A pids
start() {
  local name=$1
  shift
  "$@" >"$logs/$name" 2>&1 &
  pids[$name]=$!
}
finish() {
  local name=$1 status=0
  wait "${pids[$name]}" || status=$?
  cat "$logs/$name"
  if [ "$status" -ne 0 ]; then
    echo "== $name failed (exit status $status)" >&2
    exit "$status"
  fi
}

# The test runs of one preset overlap the build of the next: many tests wait on timers and sockets, and
# the build, under the idle scheduling policy, takes only the time they leave idle (a waking test
# preempts it at once, which a low nice value does not guarantee).
lowest_priority() {
  chrt --idle -p 0 "$BASHPID" >/dev/null
  "$@"
}

build_preset default
start "default tests" ctest --preset default -j "$jobs"
start "installed package" lowest_priority check_install
start "subproject" lowest_priority check_subproject
# The fuzz targets run 1 s each here (their corpus plus a short search) instead of the 20 s a plain
# `ctest --preset asan` gives them; QORV_FUZZ_SECONDS=20 bash scripts/test.sh restores the long run. A run
# that short gains little from coverage guidance, so the library is not instrumented for it, which saves
# about a third of the asan library's compile; from 20 s on it is.
export QORV_FUZZ_SECONDS=${QORV_FUZZ_SECONDS:-1}
if [ "$QORV_FUZZ_SECONDS" -ge 20 ]; then
  configure_args=(-DQORV_FUZZ_COVERAGE=ON)
else
  configure_args=(-DQORV_FUZZ_COVERAGE=OFF)
fi
build_preset asan chrt --idle 0
configure_args=()
finish "default tests"
finish "installed package"
finish "subproject"

start "asan tests" ctest --preset asan -j "$jobs"
start "installed sanitizer package" lowest_priority check_install_asan
# ThreadSanitizer: only the realtime tests and the shared-invoker test (their targets and what they link), to
# keep CI short.
build_preset tsan chrt --idle 0
finish "asan tests"
finish "installed sanitizer package"
echo "== preset: tsan (tests)"
ctest --preset tsan -j "$jobs"
