# Shell functions of the test runs (scripts/test.sh, scripts/tsan.sh), to be
# sourced. Each run of a build's tests:
#  - sends every sanitizer report of every process (the tests, their
#    children, the agent's processes, the stand-ins) to a file of its own in
#    one report directory, open to all users since services drop root: any
#    file there fails the run, whichever try wrote it and whatever the
#    process's exit code was;
#  - gives a second try only to tests labelled timing-sensitive (they wait on
#    wall-clock windows that a loaded machine can miss) and lists those that
#    needed it;
#  - never gives it for a crash, a signal or a time-out of the first try,
#    nor for a process left running or a missing record (nor does a report
#    of the first try go away: it is a file); a second try that skips fails;
#  - decides pass and skip of a test from GoogleTest's own record of its run
#    (tests/support/run-gtest.sh, which every test runs through): a test
#    passes only by its exit status after reaching its end, a failure whose
#    output quotes a skip stays a failure, a process a test left running
#    fails it (found by the test's cgroup where one can be made), a test
#    that runs out of time leaves the stacks of its processes in the log;
#  - lists the skipped tests with their reasons and the disabled tests; in CI
#    (CI=true or OLVU_REQUIRE_PREREQS=1) a skip whose reason is not one of
#    those the CI machine may give (matched whole), and a disabled test not
#    listed with its reason, fail the run;
#  - keeps the spool of the reports until the end of the whole run, which
#    reads it again (report_sweep): a report written after its test ended
#    fails the run too, and so does anything in the spool that is not a
#    report file;
#  - fails at once when a tool it reads its records with is missing.

# report_dir_init <dir>: an empty report directory, and the spool where the
# processes write their reports until run_ctest moves them into it. The
# spool is under /tmp, open to every user: a process that dropped root must
# reach it, and a checkout in root's home (0700) is closed to other users.
report_dir_init() {
  local old
  old=$(cat "$1/.spool" 2>/dev/null || true)
  case "$old" in /tmp/olvu-reports.*) rm -rf "$old" ;; esac
  rm -rf "$1" && mkdir -p "$1" || return 1
  local spool
  spool=$(mktemp -d /tmp/olvu-reports.XXXXXX) && chmod 1777 "$spool" && echo "$spool" >"$1/.spool"
}

# report_spool <dir>: where the processes write the reports of <dir>.
report_spool() {
  cat "$1/.spool" 2>/dev/null || echo "$1"
}

# report_tool <file>: the sanitizer that wrote a report, by its text
# (the runtime of a build with two sanitizers writes both kinds to the one
# log_path of whichever setting it read last).
report_tool() {
  if grep -q 'ThreadSanitizer' "$1" 2>/dev/null; then echo tsan
  elif grep -q 'LeakSanitizer' "$1" 2>/dev/null; then echo lsan
  elif grep -q 'AddressSanitizer' "$1" 2>/dev/null; then echo asan
  elif grep -q -e 'UndefinedBehaviorSanitizer' -e ': runtime error: ' "$1" 2>/dev/null; then echo ubsan
  fi
}

# report_collect <dir>: the spooled reports moved into <dir>, each named
# after the sanitizer that wrote it (<tool>.<pid>), and their names in <dir>
# printed; the spool stays until report_sweep. The spool holds only report
# files: anything else there (a directory, a name that begins with a dot, a
# link or another kind of file) is moved into <dir>/unexpected, which fails
# the run (print_reports).
report_collect() {
  local spool f tool base to n
  spool=$(cat "$1/.spool" 2>/dev/null) || return 0
  case "$spool" in /tmp/olvu-reports.*) ;; *) return 0 ;; esac
  for f in "$spool"/* "$spool"/.[!.]* "$spool"/..?*; do
    [ -e "$f" ] || [ -L "$f" ] || continue
    base=$(basename "$f")
    if [ -f "$f" ] && [ ! -L "$f" ] && [[ $base != .* ]]; then
      tool=$(report_tool "$f")
      [ -n "$tool" ] && base="$tool.${base##*.}"
      to="$1/$base"
    else
      mkdir -p "$1/unexpected"
      to="$1/unexpected/$base"
    fi
    local dest=$to
    n=1
    while [ -e "$to" ] || [ -L "$to" ]; do to="$dest.$n"; n=$((n + 1)); done
    mv "$f" "$to" 2>/dev/null && echo "${to#"$1"/}"
  done
  return 0
}

# show_report <dir> <name>: a report file of <dir> as the run prints it; an
# entry of <dir>/unexpected with what it is and the files it holds.
show_report() {
  local e="$1/$2" f
  case "$2" in
    unexpected/*)
      echo "---- ${2#unexpected/} ($(stat -c %F "$e" 2>/dev/null)): not a report file"
      find "$e" -type f 2>/dev/null | while IFS= read -r f; do
        echo "  -- ${f#"$1"/unexpected/}"
        sed 's/^/  /' "$f"
      done
      ;;
    *) echo "---- $2"; cat "$e" ;;
  esac
}

# report_sweep <dir> <label>: the spool of <dir> read again at the end of
# the run (reports written after their test ended) and removed. 1 when it
# held a report or anything else: printed, and added to the phase's verdict.
report_sweep() {
  local dir=$1 label=$2 spool f new
  spool=$(cat "$dir/.spool" 2>/dev/null) || return 0
  case "$spool" in /tmp/olvu-reports.*) ;; *) return 0 ;; esac
  new=$(report_collect "$dir")
  rm -rf "$spool" "$dir/.spool"
  [ -z "$new" ] && return 0
  echo "== $label: sanitizer reports written after the tests ended (each fails the run)"
  while IFS= read -r f; do show_report "$dir" "$f"; done <<<"$new"
  local verdict="$(dirname "$dir")/Testing/Temporary/verdict.txt"
  if [ -f "$verdict" ]; then
    sed -i "1s/: passed\$/: FAILED/" "$verdict"
    echo "  sanitizer reports written after the tests ended:" >>"$verdict"
    while IFS= read -r f; do echo "    $dir/$f" >>"$verdict"; done <<<"$new"
  fi
  return 1
}

# with_log_path <options> <path>: the sanitizer options with their reports
# sent to files <path>.<pid> (a log_path of the caller's is replaced).
with_log_path() {
  local opts=$1 out="" o
  local IFS=:
  for o in $opts; do
    case "$o" in log_path=*|"") ;; *) out="$out$o:" ;; esac
  done
  echo "${out}log_path=$2"
}

# sanitizer_reports_to <dir>: exports the AddressSanitizer (with its leak
# checker) and UndefinedBehaviorSanitizer settings of the run, reports going
# to files in the spool of <dir>, and the spool as OLVU_REPORT_SPOOL: the
# whole-agent tests copy there every report of the processes they ran
# before they delete the run's root.
sanitizer_reports_to() {
  export OLVU_REPORT_SPOOL
  OLVU_REPORT_SPOOL=$(report_spool "$1")
  export ASAN_OPTIONS
  ASAN_OPTIONS=$(with_log_path "${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}" "$(report_spool "$1")/asan")
  export UBSAN_OPTIONS
  UBSAN_OPTIONS=$(with_log_path "${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" "$(report_spool "$1")/ubsan")
}

# print_reports <dir> <label>: prints every report file of <dir> and what
# the spool held besides report files; 1 when there is any.
print_reports() {
  local f any=0
  for f in "$1"/*; do
    [ -f "$f" ] || continue
    if [ $any = 0 ]; then echo "== $2: sanitizer reports (each fails the run)"; fi
    any=1
    show_report "$1" "$(basename "$f")"
  done
  if [ -d "$1/unexpected" ]; then
    echo "== $2: the report spool held what is not a report file (a directory, a name that begins with a dot,"
    echo "   a link or another kind of file): a report may hide there, so each fails the run"
    for f in "$1/unexpected"/* "$1/unexpected"/.[!.]* "$1/unexpected"/..?*; do
      [ -e "$f" ] || [ -L "$f" ] || continue
      any=1
      show_report "$1" "unexpected/$(basename "$f")"
    done
  fi
  return $any
}

# skipped_tests <records dir>: the skipped tests of a CTest run, each with
# the reason GoogleTest recorded (tests/support/run-gtest.sh writes one file
# per skipped test).
skipped_tests() {
  local f
  for f in "$1"/*.skip; do
    [ -f "$f" ] || continue
    printf '  %s: %s\n' "$(basename "$f" .skip)" "$(head -1 "$f")"
  done
}

# disabled_tests <build dir> [ctest args...]: the tests of the run that are
# disabled (GoogleTest's DISABLED_ prefix, which its test list keeps and
# CTest turns into the DISABLED property). 1 when they cannot be listed.
disabled_tests() {
  local dir=$1
  shift
  (
    set -o pipefail
    (cd "$dir" && ctest -N --show-only=json-v1 "$@") |
      jq -r '.tests[] | select(any(.properties[]?; .name == "DISABLED" and .value == true)) | .name'
  )
}

# Reasons for a skip that a CI machine (root, FUSE, network namespaces, the
# packages of scripts/deps.sh) may still give: what this kernel or this
# container lacks, the child roles that run only when a test starts them, and
# the checks that only an unprivileged user can make. Extended regular
# expressions, each matched against the whole reason.
ci_allowed_skips=(
  'runs only as the child of .+'
  'directory permissions do not bind root'
  'the sanitizer runtime itself needs descriptors and misreports when none are left'
  '/dev/kmsg is not readable here'
  'a line cannot be written to /dev/kmsg here'
  '/dev/kmsg cannot be read here'
  'unshare\(CLONE_NEWUTS\) is not allowed here'
  'cannot create a veth pair \(no veth support or not permitted\)'
  '[^ ]+ cannot be written: the removal of a GPU is not checked'
  'port [^ ]+( [^ ]+)* is busy'
  "the debugger's attach was refused: .+"
)

# Disabled tests that a run may keep, each as "<test name>: <reason>"; any
# other disabled test fails the run in CI, like a skip.
ci_allowed_disabled=(
)

# ci_mode: true when the run must not skip for a missing prerequisite.
ci_mode() {
  [ "${OLVU_REQUIRE_PREREQS:-}" = 1 ] || [ "${CI:-}" = true ]
}

# skip_allowed <reason>: whether one of ci_allowed_skips matches it whole.
skip_allowed() {
  local p
  for p in "${ci_allowed_skips[@]}"; do
    [[ $1 =~ ^($p)$ ]] && return 0
  done
  return 1
}

# check_skips <skip list file> <disabled list file> <label>: prints the
# skipped tests with their reasons and the disabled tests; in CI, 1 when one
# of them skipped for a reason not allowed there or is disabled without
# being listed.
check_skips() {
  local list=$1 disabled=$2 label=$3 line reason name entry bad=() badoff=() listed
  if [ -s "$list" ]; then
    echo "== $label: skipped tests and why"
    cat "$list"
  else
    echo "== $label: no test skipped"
  fi
  if [ -s "$disabled" ]; then
    echo "== $label: disabled tests"
    while IFS= read -r name; do
      listed=""
      for entry in "${ci_allowed_disabled[@]}"; do
        [ "${entry%%: *}" = "$name" ] && listed=${entry#*: }
      done
      if [ -n "$listed" ]; then echo "  $name: $listed"; else echo "  $name: (not listed with a reason)"; badoff+=("  $name"); fi
    done <"$disabled"
  else
    echo "== $label: no test disabled"
  fi
  ci_mode || return 0
  if [ -s "$list" ]; then
    while IFS= read -r line; do
      reason=${line#  *: }
      skip_allowed "$reason" || bad+=("$line")
    done <"$list"
  fi
  [ ${#bad[@]} = 0 ] && [ ${#badoff[@]} = 0 ] && return 0
  if [ ${#bad[@]} -gt 0 ]; then
    echo "== $label: these skipped for a prerequisite that the CI machine is meant to have (root, FUSE,"
    echo "   network namespaces, the packages of scripts/deps.sh); each fails the run:"
    printf '%s\n' "${bad[@]}"
  fi
  if [ ${#badoff[@]} -gt 0 ]; then
    echo "== $label: these are disabled without a reason listed in scripts/testlib.sh; each fails the run:"
    printf '%s\n' "${badoff[@]}"
  fi
  return 1
}

# Escapes a test name for an anchored CTest regular expression.
regex_quote() { sed 's/[][\\.*^$+?(){}|]/\\&/g'; }

# failure_kinds <ctest output>: "<test>\t<how it failed>" of each failed test
# (CTest's own words: Failed, SEGFAULT, Timeout, Child aborted, ...).
failure_kinds() {
  sed -n '/^The following tests FAILED:/,/^[^[:space:]]/p' "$1" |
    sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (\([^()]*\))$/\1\t\2/p'
}

# The tools the run reads its records with: jq (CTest's list of the tests,
# for the disabled ones) and xmllint (GoogleTest's record of each test, in
# tests/support/run-gtest.sh), each "<program>:<Debian package>".
run_tools=(jq:jq xmllint:libxml2-utils)

# The tests CTest runs at once, OLVU_TEST_JOBS where set; else one per CPU,
# and on a machine of fewer than four CPUs two per CPU (four at most): the
# tests wait on the agent's timers most of the time. At one per CPU two
# quiet CPUs stood idle through much of the sanitizer phases, and the
# optimised phase outlasted the two sanitizer builds beside it, so that its
# tests, not the CPUs, set the length of the run (bench/README.md, "CI on
# 2 CPUs"). The builds beside the tests run at the lowest priority: more
# tests at once move CPU time from them to the tests.
test_jobs() {
  local n
  n=$(nproc)
  if [ "$n" -lt 4 ]; then
    n=$((2 * n < 4 ? 2 * n : 4))
  fi
  echo "${OLVU_TEST_JOBS:-$n}"
}

# run_ctest <label> <build dir> [ctest args...]: the tests of a build, with
# the lists above. 1 when a test failed (a timing-sensitive one twice, or
# once by a signal, a time-out, a process left running or a missing record),
# a report was written, or (in CI) a test skipped for a missing prerequisite
# or was disabled without a listed reason, or a tool the run reads its
# records with is missing. The report directory is <build dir>/reports; the
# caller sets the sanitizers' log_path into it (sanitizer_reports_to, or its
# own TSAN_OPTIONS).
run_ctest() {
  local label=$1 dir=$2
  shift 2
  local tmp="$dir/Testing/Temporary" status=0 t
  mkdir -p "$tmp"
  rm -f "$tmp/LastTestsFailed.log" "$tmp/verdict.txt"
  for t in "${run_tools[@]}"; do
    command -v "${t%%:*}" >/dev/null 2>&1 && continue
    echo "== $label: ${t%%:*} (Debian package ${t#*:}) is missing: the run cannot read its records without it"
    echo "   (scripts/deps.sh installs it)"
    echo "== $label: FAILED"
    printf '%s: FAILED\n  %s is missing\n' "$label" "${t%%:*}" >"$tmp/verdict.txt"
    return 1
  done
  rm -rf "$tmp/records"
  mkdir -p "$tmp/records"
  chmod 1777 "$tmp/records"
  export OLVU_TEST_RECORDS="$tmp/records"
  # Each test's own record directory (tests/support/run-gtest.sh) is made
  # here, not in /tmp: a test that CTest kills on its time-out cannot remove
  # its own, and this directory goes with the next run.
  rm -rf "$tmp/gtest-runs"
  mkdir -p "$tmp/gtest-runs"
  export OLVU_GTEST_TMP="$tmp/gtest-runs"
  local runner
  runner="$(dirname "${BASH_SOURCE[0]}")/../tests/support/run-gtest.sh"
  if [ "$("$runner" --how-found)" = cgroup ]; then
    echo "== $label: each test's processes are found by a cgroup of its own"
  else
    echo "== $label: no cgroup2 hierarchy is writable here: each test's processes are found by the mark in"
    echo "   their environment only (one started with a cleaned environment is seen only by its late report)"
  fi
  # CTest's output is kept: its list of failed tests says how each failed.
  {
    if (cd "$dir" && ctest --output-on-failure -j "$(test_jobs)" --timeout 300 "$@") 2>&1; then
      echo 0 >"$tmp/ctest-status"
    else
      echo 1 >"$tmp/ctest-status"
    fi
  } | tee "$tmp/ctest-output.txt" || true
  [ "$(cat "$tmp/ctest-status" 2>/dev/null)" = 0 ] || status=1
  # The processes of a test whose runner CTest killed on its time-out (its
  # runner could not end them).
  local left_behind=0
  "$runner" --end-left "$tmp/gtest-runs" || left_behind=1
  local unlisted=0
  disabled_tests "$dir" "$@" >"$tmp/disabled.txt" || unlisted=1
  local failed=() timing=() retry=() hard=() n kind
  if [ -f "$tmp/LastTestsFailed.log" ]; then
    mapfile -t failed < <(sed 's/^[0-9]*://' "$tmp/LastTestsFailed.log")
  fi
  if [ ${#failed[@]} -gt 0 ]; then
    status=0
    mapfile -t timing < <(cd "$dir" && ctest -N -L '^timing-sensitive$' "$@" | sed -n 's/^ *Test *#[0-9]*: //p')
    for n in "${failed[@]}"; do
      kind=$(failure_kinds "$tmp/ctest-output.txt" | awk -F'\t' -v n="$n" '$1 == n { print $2; exit }')
      # The runner's own word where it gave one (a time-out at its own
      # deadline, a process left running, no record).
      [ -f "$tmp/records/${n//\//:}.kind" ] && kind=$(head -1 "$tmp/records/${n//\//:}.kind")
      if ! printf '%s\n' "${timing[@]}" | grep -qxF -- "$n"; then
        status=1
      elif [ "${kind:-Failed}" != Failed ]; then
        # A crash, a signal, a time-out, a process left running or a missing
        # record is never forgiven by a second try.
        status=1
        hard+=("$n ($kind)")
      else
        retry+=("$n")
      fi
    done
    if [ ${#retry[@]} -gt 0 ]; then
      echo "== $label: second try of the timing-sensitive tests that failed"
      local re
      re=$(printf '%s\n' "${retry[@]}" | regex_quote | paste -sd'|')
      rm -f "$tmp/LastTestsFailed.log"
      (cd "$dir" && ctest --output-on-failure -j "$(test_jobs)" --timeout 300 -R "^($re)\$") || status=1
      "$runner" --end-left "$tmp/gtest-runs" || left_behind=1
      local again=()
      [ -f "$tmp/LastTestsFailed.log" ] && mapfile -t again < <(sed 's/^[0-9]*://' "$tmp/LastTestsFailed.log")
      echo "== $label: tests that needed their second try"
      for n in "${retry[@]}"; do
        if printf '%s\n' "${again[@]}" | grep -qxF -- "$n"; then
          echo "  $n (failed it too)"
        elif [ -f "$tmp/records/${n//\//:}.skip" ]; then
          # A test that failed once and then skipped has not passed.
          echo "  $n (skipped at its second try: $(head -1 "$tmp/records/${n//\//:}.skip"))"
          status=1
        else
          echo "  $n"
        fi
      done
    fi
    if [ ${#hard[@]} -gt 0 ]; then
      echo "== $label: timing-sensitive tests that crashed, timed out, left a process running or wrote no record"
      echo "   (no second try)"
      printf '  %s\n' "${hard[@]}"
    fi
    echo "== $label: tests that failed at their first try"
    printf '  %s\n' "${failed[@]}"
  else
    echo "== $label: every test passed at its first try"
  fi
  # The skips of both tries.
  skipped_tests "$tmp/records" >"$tmp/skips.txt"
  local bad_skips=0 reports=0
  check_skips "$tmp/skips.txt" "$tmp/disabled.txt" "$label" || bad_skips=1
  if [ $unlisted = 1 ]; then
    echo "== $label: the disabled tests could not be listed (ctest -N or jq failed): the run fails"
    bad_skips=1
  fi
  report_collect "$dir/reports" >/dev/null
  print_reports "$dir/reports" "$label" || reports=1
  [ $bad_skips = 0 ] && [ $reports = 0 ] && [ $left_behind = 0 ] || status=1
  # The verdict in short, for the end of the whole run (run_summary), where
  # a log cut to its tail still shows it.
  {
    if [ $status = 0 ]; then echo "$label: passed"; else echo "$label: FAILED"; fi
    if [ ${#failed[@]} -gt 0 ]; then printf '  failed at the first try: %s\n' "${failed[@]}"; fi
    if [ ${#hard[@]} -gt 0 ]; then printf '  no second try: %s\n' "${hard[@]}"; fi
    if [ ${#retry[@]} -gt 0 ]; then printf '  second try: %s\n' "${retry[@]}"; fi
    if [ $left_behind = 1 ]; then echo "  a test ended by CTest's time-out left processes running (listed above)"; fi
    if [ $bad_skips = 1 ]; then echo "  a test skipped for a prerequisite the CI machine has, or is disabled (lists above)"; fi
    if [ $reports = 1 ]; then
      echo "  sanitizer reports:"
      grep -l . "$dir/reports"/* 2>/dev/null | sed 's/^/    /'
      [ -d "$dir/reports/unexpected" ] && ls -A "$dir/reports/unexpected" | sed "s|^|    $dir/reports/unexpected/|"
    fi
  } >"$tmp/verdict.txt"
  if [ $status = 0 ]; then echo "== $label: passed"; else echo "== $label: FAILED"; fi
  return $status
}

# run_summary <build dir>...: the verdicts run_ctest left in each build
# directory, in order.
run_summary() {
  local d
  for d in "$@"; do
    [ -f "$d/Testing/Temporary/verdict.txt" ] && sed 's/^/  /' "$d/Testing/Temporary/verdict.txt"
  done
  return 0
}
