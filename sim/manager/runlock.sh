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
#
# Nor can another user replace those directories: the install root and every
# directory above it must belong to root or to the owner of these scripts
# (who decides what the run does already: root runs the scripts of that
# checkout), be real directories (no symbolic link) and be writable by
# nobody else. A directory above the root that others may write but that is
# sticky (/tmp) passes: what it holds of those users nobody else may rename,
# remove or exchange. A start is refused otherwise, naming the directory, its
# owner and its mode (or the link, its owner and where it leads).
#
# The path is taken once: it is made absolute and normalised, then walked
# from / down, each directory looked at once (not following a link) and
# checked before the next is looked up in it; a missing one is made in its
# checked parent and then checked. A directory that passed can no longer be
# changed by anybody else, so neither can the path down to the next one:
# once the walk ends, the path means the directory that was checked, for
# good. The scripts go on with that checked path alone (run_root), never
# with the name they were given, which another user could turn elsewhere
# between two looks at it.

# own_dir <dir>: whether <dir> is a directory (not a link) of this user that
# no other user may write.
own_dir() {
  [ ! -L "$1" ] && [ -d "$1" ] && [ -O "$1" ] && [ $((8#$(stat -c %a "$1") & 8#022)) -eq 0 ]
}

# check_root <install root> <uid>...: walks the path to the install root from
# / down as said above, making the parts that are missing, and sets run_root
# to it; a directory a user other than the <uid>s may change, a symbolic link
# or a part that is no directory is refused: returns 1 after saying why.
check_root() {
  local given=$1 abs p=/ part parts uid mode name kind last
  shift
  run_root=
  abs=$(realpath -s -m -- "$given") || return 1
  IFS=/ read -r -a parts <<<"$abs"
  last=$abs
  while :; do
    # One look at the part: its owner, mode and kind together.
    if ! read -r uid mode name kind < <(stat -c '%u %a %U %F' -- "$p" 2>/dev/null); then
      echo "The install root $given cannot be made: $p cannot be read or made." >&2
      return 1
    fi
    if [ "$kind" = "symbolic link" ]; then
      echo "The install root $given is reached through the symbolic link $p (owner $name," \
        "to $(readlink -- "$p")): the run's writes and removals there would follow it wherever it is turned." \
        "This start is refused: give the install root's path without symbolic links." >&2
      return 1
    fi
    if [ "$kind" != directory ]; then
      echo "The install root $given cannot be made: $p is not a directory." >&2
      return 1
    fi
    if ! case " $* " in *" $uid "*) true ;; *) false ;; esac ||
      { [ $((8#$mode & 8#022)) -ne 0 ] && { [ "$p" = "$last" ] || [ $((8#$mode & 8#1000)) -eq 0 ]; }; }; then
      echo "The install root $given is not closed to other users: through $p (owner $name, mode $mode) a user" \
        "other than root and the owner of these scripts could replace the run's lock below it. This start is" \
        "refused: give that directory to root and take group and other write permission away, or start from" \
        "another place." >&2
      return 1
    fi
    [ "$p" = "$last" ] && break
    part=
    while [ -z "$part" ]; do
      part=${parts[0]}
      parts=("${parts[@]:1}")
    done
    p=${p%/}/$part
    [ -L "$p" ] || [ -e "$p" ] || mkdir -- "$p" 2>/dev/null || true
  done
  # The given name, looked up as a whole, must lead there too (a symbolic
  # link before a "..", or one turned meanwhile, would make it another
  # place).
  if [ "$(cd -- "$given" 2>/dev/null && pwd -P)" != "$abs" ]; then
    echo "The install root $given is reached through a symbolic link (it is $abs without links):" \
      "the run's writes and removals there would follow it wherever it is turned. This start is refused:" \
      "give the install root's path without symbolic links." >&2
    return 1
  fi
  run_root=$abs
}

# run_lock <install root>: checks the install root (check_root: run_root is
# its checked path, the only one the caller uses afterwards) and takes the
# lock (or keeps it, when descriptor 9 already holds it), or prints why not,
# or who holds it, and returns 1.
run_lock() {
  local root run dir lock p owner holders users
  users=(0 "$(id -u)" "$(stat -c %u -- "${BASH_SOURCE[0]}")")
  check_root "$1" "${users[@]}" || return 1
  root=$run_root
  run="$root/run"
  [ -L "$run" ] || [ -e "$run" ] || mkdir -- "$run" || return 1
  dir="$run/lock"
  [ -L "$dir" ] || [ -e "$dir" ] || (umask 077 && mkdir -- "$dir") || return 1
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
