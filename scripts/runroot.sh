# The install root of the local run (scripts/run.sh), to be sourced.
#
# The Redfish process and the forwarding daemon run as the service user, who
# must be able to enter every directory above the root to read the templates
# and write its logs. A checkout in a directory that other users cannot enter
# (root's home is 0700) cannot hold the root: it then goes to
# /var/lib/olvu-run/<checkout id>/root, the same place for the same checkout
# at every start. No directory's mode is changed.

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

# install_root_of <checkout>: the install root for that checkout; when it is
# not <checkout>/run/root, the reason goes to standard error.
install_root_of() {
  local top=$1 closed
  if closed=$(closed_above "$top"); then
    echo "The service user cannot enter $closed (mode $(stat -c %a "$closed")), so the install root is not $top/run/root." >&2
    echo "/var/lib/olvu-run/$(printf '%s' "$top" | sha256sum | cut -c1-12)/root"
  else
    echo "$top/run/root"
  fi
}
