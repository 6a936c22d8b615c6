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
# checkout) and be writable by nobody else. A directory above the root that
# others may write but that is sticky (/tmp) passes: nobody else may rename
# or remove what it holds of those users. A start is refused otherwise, with
# the directory, its owner and its mode.
#
# Nor does root go through a name another user may change: a path to the
# root with a symbolic link anywhere along it is refused, naming the link
# (the checks above see where it leads now; root's later writes and removals
# by that name would follow it wherever its owner turns it). Parts of the
# path that are missing are made one at a time, in a directory that passed
# those checks, never through a link. So the root's name, once taken, means
# the directory that was checked, for every script that takes it.

# own_dir <dir>: whether <dir> is a directory (not a link) of this user that
# no other user may write.
own_dir() {
  [ ! -L "$1" ] && [ -d "$1" ] && [ -O "$1" ] && [ $((8#$(stat -c %a "$1") & 8#022)) -eq 0 ]
}

# open_above [--above] <dir> <uid>...: the first of <dir> (physical, no
# link) and the directories above it that a user other than the <uid>s may
# change: one that belongs to another user, or that group or others may
# write (above <dir>, and with --above <dir> too, a sticky one passes), as
# "<path> (owner <user>, mode <mode>)"; nothing when there is none.
open_above() {
  local d first=1 uid mode name
  [ "$1" = --above ] && { first=0; shift; }
  d=$1
  shift
  while :; do
    read -r uid mode name < <(stat -c '%u %a %U' -- "$d" 2>/dev/null) || { echo "$d (cannot be read)"; return 0; }
    if ! case " $* " in *" $uid "*) true ;; *) false ;; esac ||
      { [ $((8#$mode & 8#022)) -ne 0 ] && { [ $first = 1 ] || [ $((8#$mode & 8#1000)) -eq 0 ]; }; }; then
      echo "$d (owner $name, mode $mode)"
      return 0
    fi
    [ "$d" = / ] && return 0
    d=$(dirname -- "$d")
    first=0
  done
}

# refuse_open <install root> <open_above's answer>: says why a start there is
# refused.
refuse_open() {
  echo "The install root $1 is not closed to other users: through $2 a user other than root" \
    "and the owner of these scripts could replace the run's lock below it. This start is refused: give" \
    "that directory to root and take group and other write permission away, or start from another place." >&2
}

# make_root <install root> <uid>...: checks the path to the install root
# part by part and makes the parts that are missing, one directory at a
# time, each in a directory that no user but the <uid>s may change (see
# open_above); a part that is a symbolic link (or becomes one while it is
# made) is refused, naming it. Returns 1 after saying why.
make_root() {
  local root=$1 p="" part parts open
  shift
  case "$root" in /*) p=/ ;; esac
  IFS=/ read -r -a parts <<<"$root"
  for part in ${parts[@]+"${parts[@]}"}; do
    [ -n "$part" ] || continue
    if [ -z "$p" ]; then p=$part; else p=${p%/}/$part; fi
    if [ ! -L "$p" ] && [ ! -e "$p" ]; then
      open=$(open_above --above "$(cd -- "$(dirname -- "$p")" && pwd -P)" "$@")
      if [ -n "$open" ]; then
        refuse_open "$root" "$open"
        return 1
      fi
      mkdir -- "$p" 2>/dev/null
    fi
    if [ -L "$p" ]; then
      echo "The install root $root is reached through the symbolic link $p (owner $(stat -c %U -- "$p")," \
        "to $(readlink -- "$p")): the run's writes and removals there would follow it wherever it is turned." \
        "This start is refused: give the install root's path without symbolic links." >&2
      return 1
    fi
    if [ ! -d "$p" ]; then
      echo "The install root $root cannot be made: $p is not a directory." >&2
      return 1
    fi
  done
}

# run_lock <install root>: takes the lock (or keeps it, when descriptor 9
# already holds it), or prints who holds it and returns 1.
run_lock() {
  local root=$1 run dir lock p owner holders open users
  users=(0 "$(id -u)" "$(stat -c %u -- "${BASH_SOURCE[0]}")")
  make_root "$root" "${users[@]}" || return 1
  open=$(open_above "$(cd "$root" && pwd -P)" "${users[@]}")
  if [ -n "$open" ]; then
    refuse_open "$root" "$open"
    return 1
  fi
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
