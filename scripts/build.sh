#!/usr/bin/env bash
# build.sh <release|asan|tsan> [-DNAME=VALUE...] [target...] : configures and
# builds one of the builds, all of it or only the targets named. OLVU_JOBS
# sets the number of compile jobs (default: one per CPU). -D options are
# settings of the build (for example the BMC's numbers, -DOLVU_MAKER_IANA=...);
# they stay in the build directory's cache, so later runs (scripts/run.sh,
# scripts/test.sh) keep them.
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
settings=()
while [ $# -gt 0 ] && [[ "$1" == -D* ]]; do
  settings+=("$1")
  shift
done
targets=()
[ $# -gt 0 ] && targets=(--target "$@")
case "$kind" in
  # Optimised without debug information, which costs a quarter of the
  # compile time. The tests' own code is not optimised: it is two thirds of
  # what this build compiles, at -O0 in about 38 % less time than at -O1, and the
  # library and the programs under test keep -O2.
  release) dir="$top/build/release"; cc=gcc; cxx=g++
           opts=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG"
                 -DOLVU_TEST_CXX_FLAGS=-O0) ;;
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
  *) echo "usage: build.sh release|asan|tsan [-DNAME=VALUE...] [target...]" >&2; exit 2 ;;
esac
# A compiler is compared by what it is, not by how it is spelt (/usr/bin/c++
# and g++ are the same program): the program a name leads to, and whether
# it is called as a C++ driver (clang and clang++ are one program).
resolve() {
  local p=$1
  [[ "$p" == /* ]] || p=$(command -v "$p" 2>/dev/null) || return 0
  local kind=c
  [[ "${1##*/}" == *++* ]] && kind=c++
  echo "$(readlink -f "$p" 2>/dev/null)|$kind"
}
cached() { sed -n "s/^$1:[A-Z]*=//p" "$dir/CMakeCache.txt" | head -1; }
compilers=(-DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx")
carried=()
if [ -f "$dir/CMakeCache.txt" ]; then
  if [ "$(resolve "$(cached CMAKE_CXX_COMPILER)")" = "$(resolve "$cxx")" ] &&
     [ "$(resolve "$(cached CMAKE_C_COMPILER)")" = "$(resolve "$cc")" ] &&
     [ "$(cached CMAKE_GENERATOR)" = Ninja ]; then
    # Configured with these compilers already: naming them again in another
    # spelling would make CMake drop the whole cache.
    compilers=()
  else
    # Another compiler or generator: the directory starts afresh, with the
    # settings of the build (OLVU_*) carried over.
    while IFS= read -r line; do
      carried+=("-D$line")
    done < <(grep -E '^OLVU_[A-Z0-9_]+:(STRING|BOOL|PATH|FILEPATH|UNINITIALIZED)=' "$dir/CMakeCache.txt" || true)
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
fi
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$top" -B "$dir" -G Ninja ${compilers[@]+"${compilers[@]}"} \
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld \
  ${carried[@]+"${carried[@]}"} "${opts[@]}" ${settings[@]+"${settings[@]}"} "${launcher[@]}" >/dev/null
cmake --build "$dir" -j "${OLVU_JOBS:-$(nproc)}" "${targets[@]}"
