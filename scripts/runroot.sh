# The install root of the local run (scripts/run.sh), to be sourced.
#
# The Redfish process and the forwarding daemon run as the service user, who
# must be able to enter every directory above the root to read the templates
# and write its logs. A checkout in a directory that other users cannot enter
# (root's home is 0700) cannot hold the root: it then goes to
# /var/lib/olvu-run/<checkout id>/root, the same place for the same checkout
# at every start. No directory's mode is changed.
#
# The demo run (--demo) has a root of its own beside it ("demo" in place of
# "root"): what a demo run's requests change (the watchdog's settings,
# config/OAM.ini, subscriptions) never reaches a run that serves this
# machine's own host, and the other way round.

# closed_above <dir>: the nearest of <dir> and the directories above it that
# other users cannot enter; 1 when there is none.
closed_above() {
  local d=$1 mode
  while :; do
    mode=$(stat -c %A "$d") || return 1
    case "${mode:9:1}" in x|t) ;; *) echo "$d"; return 0 ;; esac
    [ "$d" = / ] && return 1
    d=$(dirname "$d")
  done
}

# install_root_of <checkout> [demo]: the install root for that checkout (of
# its demo run with "demo"); when it is not in <checkout>/run, the reason
# goes to standard error.
install_root_of() {
  local top=$1 name=root closed
  [ "${2:-}" = demo ] && name=demo
  if closed=$(closed_above "$top"); then
    echo "The service user cannot enter $closed (mode $(stat -c %a "$closed")), so the install root is not $top/run/$name." >&2
    echo "/var/lib/olvu-run/$(printf '%s' "$top" | sha256sum | cut -c1-12)/$name"
  else
    echo "$top/run/$name"
  fi
}
