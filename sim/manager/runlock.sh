# The run lock of an install root, to be sourced (scripts/run.sh,
# scripts/start-root.sh, sim/run-agent.sh).
#
# A run holds an exclusive flock on <root>/run/run.lock on descriptor 9 for
# as long as it lives: the scripts pass it on when one execs the next, and
# the processes they start inherit it, so the lock is held while anything of
# the run is left. The kernel drops it when the last of them ends, also after
# a kill -9: a lock is never stale.

# run_lock <install root>: takes the lock (or keeps it, when descriptor 9
# already holds it), or prints who holds it and returns 1.
run_lock() {
  local root=$1 lock p f owner holders=()
  mkdir -p "$root/run" || return 1
  lock="$(cd "$root/run" && pwd -P)/run.lock" || return 1
  if [ -L "$lock" ] || { [ -e "$lock" ] && [ ! -f "$lock" ]; }; then
    echo "$lock is not a regular file: remove it." >&2
    return 1
  fi
  if [ "$(readlink "/proc/$$/fd/9" 2>/dev/null)" != "$lock" ]; then
    exec 9<>"$lock" || return 1
  fi
  if flock -n 9; then
    printf '%s\n' "$$" >"$lock"
    return 0
  fi
  # Who holds it: every process with the lock file open (the run's script,
  # the simulated BMC, the supervisor; a run killed with -9 leaves only
  # what it started).
  while IFS= read -r f; do
    p=${f#/proc/}
    p=${p%%/*}
    [ "$p" = "$$" ] && continue
    case " ${holders[*]} " in *" $p "*) continue ;; esac
    holders+=("$p")
  done < <(find /proc/[0-9]*/fd -maxdepth 1 -lname "$lock" 2>/dev/null)
  owner=$(head -c 20 "$lock" 2>/dev/null | tr -dc 0-9)
  {
    echo "Another run is using the install root $root: this start is refused and changes nothing there."
    if [ -n "$owner" ] && case " ${holders[*]} " in *" $owner "*) true ;; *) false ;; esac; then
      echo "It is the run of process $owner ($(tr '\0' ' ' <"/proc/$owner/cmdline" 2>/dev/null | cut -c1-160)):"
      echo "stop it first (Ctrl-C in its terminal, or kill -TERM $owner)."
    else
      echo "The run that took it ended without its stop; what it started still runs (stop these first):"
      for p in $(printf '%s\n' "${holders[@]}" | sort -n); do
        printf '  %s %s\n' "$p" "$(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | cut -c1-160)"
      done
    fi
  } >&2
  return 1
}
