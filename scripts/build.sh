#!/usr/bin/env bash
# build.sh <release|asan|tsan> [target...] : configures and builds one of the
# builds, all of it or only the targets named.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
[ $# -gt 0 ] && shift
targets=()
[ $# -gt 0 ] && targets=(--target "$@")
case "$kind" in
  # Optimised without debug information, which costs a quarter of the
  # compile time.
  release) dir="$top/build/release"; opts=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG") ;;
  # The sanitizer build: assertions on, optimised a little so that its tests
  # run faster (it compiles in about the time of -O0 -g), and line tables
  # only, which is what the sanitizers' stack traces need.
  asan)    dir="$top/build/asan";    opts=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" -DOLVU_SANITIZE=ON) ;;
  # ThreadSanitizer, optimised a little so that the threaded tests keep pace.
  tsan)    dir="$top/build/tsan";    opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g" -DOLVU_TSAN=ON) ;;
  *) echo "usage: build.sh release|asan|tsan" >&2; exit 2 ;;
esac
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$top" -B "$dir" -G Ninja "${opts[@]}" "${launcher[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
