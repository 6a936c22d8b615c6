# The run lock of an install root, to be sourced (scripts/run.sh,
# scripts/start-root.sh, sim/run-agent.sh).
#
# A run holds an exclusive flock on <root>/run/lock/run.lock on descriptor 9
# for as long as it lives: the scripts pass it on when one execs the next,
# and the processes they start inherit it, so the lock is held while anything
# of the run is left. The kernel drops it when the last of them ends, also
# after a kill -9: a lock is never stale.
#
# No other user can take it: the lock file (mode 0600) lies in a directory
# of the run's user (root) that nobody else may enter, write or replace (the
# directory is refused otherwise). So a lock that is held is held by a
# process of the run's user, and a refusal names those processes.

# own_dir <dir>: whether <dir> is a directory (not a link) of this user that
# no other user may write.
own_dir() {
  [ ! -L "$1" ] && [ -d "$1" ] && [ -O "$1" ] && [ $((8#$(stat -c %a "$1") & 8#022)) -eq 0 ]
}

# run_lock <install root>: takes the lock (or keeps it, when descriptor 9
# already holds it), or prints who holds it and returns 1.
run_lock() {
  local root=$1 run dir lock p owner holders
  mkdir -p "$root/run" || return 1
  run="$(cd "$root/run" && pwd -P)" || return 1
  dir="$run/lock"
  (umask 077 && mkdir -p "$dir") || return 1
  if ! own_dir "$run" || ! own_dir "$dir" || [ "$(stat -c %a "$dir")" != 700 ]; then
    echo "$dir must be a directory of $(id -un) alone (mode 0700) in a directory that only $(id -un) may write: remove it." >&2
    return 1
  fi
  lock="$dir/run.lock"
  if [ -L "$lock" ] || { [ -e "$lock" ] && [ ! -f "$lock" ]; }; then
    echo "$lock is not a regular file: remove it." >&2
    return 1
  fi
  if [ "$(readlink "/proc/$$/fd/9" 2>/dev/null)" != "$lock" ]; then
    { (umask 077 && : >>"$lock") && exec 9<>"$lock"; } || return 1
  fi
  if flock -n 9; then
    printf '%s\n' "$$" >"$lock"
    return 0
  fi
  # Who holds it: the processes with the lock file open (the run's script,
  # the simulated BMC, the supervisor; a run killed with -9 leaves only
  # what it started).
  mapfile -t holders < <(exec 9>&-; find /proc/[0-9]*/fd -maxdepth 1 -lname "$lock" 2>/dev/null |
    sed 's|^/proc/\([0-9]*\)/.*|\1|' | grep -vx "$$" | sort -nu)
  owner=$(head -c 20 "$lock" 2>/dev/null | tr -dc 0-9)
  {
    echo "Another run is using the install root $root: this start is refused and changes nothing there."
    if [ -n "$owner" ] && case " ${holders[*]} " in *" $owner "*) true ;; *) false ;; esac; then
      echo "It is the run of process $owner ($(tr '\0' ' ' <"/proc/$owner/cmdline" 2>/dev/null | cut -c1-160)):"
      echo "stop it first (Ctrl-C in its terminal, or kill -TERM $owner)."
    else
      echo "The run that took it ended without its stop; what it started still runs (stop these first):"
    fi
    echo "The processes that hold the lock:"
    for p in ${holders[@]+"${holders[@]}"}; do
      printf '  %s (user %s) %s\n' "$p" "$(stat -c %U "/proc/$p" 2>/dev/null || echo '?')" \
        "$(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | cut -c1-160)"
    done
  } >&2
  return 1
}
