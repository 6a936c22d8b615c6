#!/usr/bin/env bash
# build.sh <release|asan|tsan> [target...] : configures and builds one of the
# builds, all of it or only the targets named. OLVU_JOBS sets the number of
# compile jobs (default: one per CPU).
#
# The optimised build is compiled with the system's compiler (GCC), the two
# sanitizer builds with clang: its sanitizers compile the template-heavy
# tests in about half of GCC's time, and the code base keeps building clean
# under both compilers. Every build links with lld, in a third of the time
# of the default linker.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
[ $# -gt 0 ] && shift
targets=()
[ $# -gt 0 ] && targets=(--target "$@")
case "$kind" in
  # Optimised without debug information, which costs a quarter of the
  # compile time. The tests' own code at -O1: a third less compile time
  # than -O2, and the library under test keeps -O2.
  release) dir="$top/build/release"; cc=gcc; cxx=g++
           opts=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG"
                 -DOLVU_TEST_CXX_FLAGS=-O1) ;;
  # The sanitizer build: assertions on, the library and the programs
  # optimised a little so that the tests run faster, the tests' own code not
  # at all (it compiles in less than half the time and runs for little), line
  # tables only, which is what the sanitizers' stack traces need.
  asan)    dir="$top/build/asan"; cc=clang; cxx=clang++
           opts=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1"
                 -DOLVU_SANITIZE=ON -DOLVU_TEST_CXX_FLAGS=-O0) ;;
  # ThreadSanitizer, optimised a little so that the threaded tests keep pace.
  tsan)    dir="$top/build/tsan"; cc=clang; cxx=clang++
           opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1"
                 "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" -DOLVU_TSAN=ON -DOLVU_TEST_CXX_FLAGS=-O0) ;;
  *) echo "usage: build.sh release|asan|tsan [target...]" >&2; exit 2 ;;
esac
# A build directory configured with another compiler starts afresh.
if [ -f "$dir/CMakeCache.txt" ] &&
   ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=\(/usr/bin/\)\?$cxx\$" "$dir/CMakeCache.txt"; then
  rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
fi
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld \
  "${opts[@]}" "${launcher[@]}" >/dev/null
cmake --build "$dir" -j "${OLVU_JOBS:-$(nproc)}" "${targets[@]}"
