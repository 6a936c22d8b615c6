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
#  - lists the skipped tests with their reasons; in CI (CI=true or
#    OLVU_REQUIRE_PREREQS=1) a skip whose reason the CI machine is meant to
#    have (root, FUSE, network namespaces, the packages of scripts/deps.sh)
#    fails the run.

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

# report_collect <dir>: the spooled reports moved into <dir>, the spool gone.
report_collect() {
  local spool
  spool=$(cat "$1/.spool" 2>/dev/null) || return 0
  case "$spool" in /tmp/olvu-reports.*) ;; *) return 0 ;; esac
  find "$spool" -mindepth 1 -maxdepth 1 -type f -exec mv -t "$1" {} + 2>/dev/null || true
  rm -rf "$spool" "$1/.spool"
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
# to files in the spool of <dir>.
sanitizer_reports_to() {
  export ASAN_OPTIONS
  ASAN_OPTIONS=$(with_log_path "${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}" "$(report_spool "$1")/asan")
  export UBSAN_OPTIONS
  UBSAN_OPTIONS=$(with_log_path "${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" "$(report_spool "$1")/ubsan")
}

# print_reports <dir> <label>: prints every report file of <dir>; 1 when
# there is one.
print_reports() {
  local f any=0
  for f in "$1"/*; do
    [ -f "$f" ] || continue
    if [ $any = 0 ]; then echo "== $2: sanitizer reports (each fails the run)"; fi
    any=1
    echo "---- $(basename "$f")"
    cat "$f"
  done
  return $any
}

# skipped_tests <ctest log>: the skipped tests of a CTest run, each with the
# reason its test printed (GoogleTest's "Skipped" line and what follows it).
skipped_tests() {
  [ -f "$1" ] || return 0
  awk '
    /^[0-9]+\/[0-9]+ Testing: / { name = $3; inskip = 0; next }
    /: Skipped$/ { inskip = 1; reason = ""; next }
    inskip && /^\[  SKIPPED \]/ {
      print "  " name ": " (reason == "" ? "(no reason given)" : reason); inskip = 0; next
    }
    inskip { reason = reason (reason == "" ? "" : " ") $0; next }
  ' "$1"
}

# Reasons for a skip that a CI machine (root, FUSE, network namespaces, the
# packages of scripts/deps.sh) may still give: what this kernel or this
# container lacks, the child roles that run only when a test starts them, and
# the checks that only an unprivileged user can make.
# Extended regular expressions, matched against "  <test>: <reason>".
ci_allowed_skips=(
  ': runs only as the child of '
  ': directory permissions do not bind root'
  ': the sanitizer runtime itself needs descriptors'
  ': .*/dev/kmsg'
  ': unshare\(CLONE_NEWUTS\) is not allowed here'
  ': cannot create a veth pair'
  ': .* cannot be written: the removal of a GPU is not checked'
  ': port .* is busy'
)

# ci_mode: true when the run must not skip for a missing prerequisite.
ci_mode() {
  [ "${OLVU_REQUIRE_PREREQS:-}" = 1 ] || [ "${CI:-}" = true ]
}

# check_skips <skip list file> <label>: prints the skipped tests with their
# reasons; in CI, 1 when one of them skipped for a reason not allowed there.
check_skips() {
  local list=$1 label=$2 bad
  [ -s "$list" ] || { echo "== $label: no test skipped"; return 0; }
  echo "== $label: skipped tests and why"
  cat "$list"
  ci_mode || return 0
  bad=$(grep -v -E "$(IFS='|'; echo "${ci_allowed_skips[*]}")" "$list" || true)
  if [ -n "$bad" ]; then
    echo "== $label: these skipped for a prerequisite that the CI machine is meant to have (root, FUSE,"
    echo "   network namespaces, the packages of scripts/deps.sh); each fails the run:"
    echo "$bad"
    return 1
  fi
}

# Escapes a test name for an anchored CTest regular expression.
regex_quote() { sed 's/[][\\.*^$+?(){}|]/\\&/g'; }

# run_ctest <label> <build dir> [ctest args...]: the tests of a build, with
# the lists above. 1 when a test failed (a timing-sensitive one twice), a
# report was written, or (in CI) a test skipped for a missing prerequisite.
# The report directory is <build dir>/reports; the caller sets the
# sanitizers' log_path into it (sanitizer_reports_to, or its own TSAN_OPTIONS).
run_ctest() {
  local label=$1 dir=$2
  shift 2
  local tmp="$dir/Testing/Temporary" status=0
  mkdir -p "$tmp"
  rm -f "$tmp/LastTestsFailed.log" "$tmp/verdict.txt"
  (cd "$dir" && ctest --output-on-failure -j "${OLVU_TEST_JOBS:-$(nproc)}" --timeout 300 "$@") || status=1
  skipped_tests "$tmp/LastTest.log" >"$tmp/skips.txt"
  local failed=() timing=() retry=() n
  if [ -f "$tmp/LastTestsFailed.log" ]; then
    mapfile -t failed < <(sed 's/^[0-9]*://' "$tmp/LastTestsFailed.log")
  fi
  if [ ${#failed[@]} -gt 0 ]; then
    status=0
    mapfile -t timing < <(cd "$dir" && ctest -N -L '^timing-sensitive$' "$@" | sed -n 's/^ *Test *#[0-9]*: //p')
    for n in "${failed[@]}"; do
      if printf '%s\n' "${timing[@]}" | grep -qxF -- "$n"; then retry+=("$n"); else status=1; fi
    done
    if [ ${#retry[@]} -gt 0 ]; then
      echo "== $label: second try of the timing-sensitive tests that failed"
      local re
      re=$(printf '%s\n' "${retry[@]}" | regex_quote | paste -sd'|')
      rm -f "$tmp/LastTestsFailed.log"
      (cd "$dir" && ctest --output-on-failure -j "${OLVU_TEST_JOBS:-$(nproc)}" --timeout 300 -R "^($re)\$") || status=1
      local again=()
      [ -f "$tmp/LastTestsFailed.log" ] && mapfile -t again < <(sed 's/^[0-9]*://' "$tmp/LastTestsFailed.log")
      echo "== $label: tests that needed their second try"
      for n in "${retry[@]}"; do
        if printf '%s\n' "${again[@]}" | grep -qxF -- "$n"; then echo "  $n (failed it too)"; else echo "  $n"; fi
      done
    fi
    echo "== $label: tests that failed at their first try"
    printf '  %s\n' "${failed[@]}"
  else
    echo "== $label: every test passed at its first try"
  fi
  local bad_skips=0 reports=0
  check_skips "$tmp/skips.txt" "$label" || bad_skips=1
  report_collect "$dir/reports"
  print_reports "$dir/reports" "$label" || reports=1
  [ $bad_skips = 0 ] && [ $reports = 0 ] || status=1
  # The verdict in short, for the end of the whole run (run_summary), where
  # a log cut to its tail still shows it.
  {
    if [ $status = 0 ]; then echo "$label: passed"; else echo "$label: FAILED"; fi
    if [ ${#failed[@]} -gt 0 ]; then printf '  failed at the first try: %s\n' "${failed[@]}"; fi
    if [ ${#retry[@]} -gt 0 ]; then printf '  second try: %s\n' "${retry[@]}"; fi
    if [ $bad_skips = 1 ]; then echo "  a test skipped for a prerequisite the CI machine has (list above)"; fi
    if [ $reports = 1 ]; then
      echo "  sanitizer reports:"
      grep -l . "$dir/reports"/* 2>/dev/null | sed 's/^/    /'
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
