#!/bin/sh
# own-netns.sh <program> [args...] : runs a whole-agent test program in a
# network namespace of its own with only its loopback device up, so that the
# fixed ports of the agent (the forward of the BMC's HTTPS port, the relays,
# the forwarding daemon) and the free ports a test picks cannot meet those of
# another test running at the same time. Where a namespace cannot be made
# (not root, no permission) the program runs as it is: those runs skip the
# tests that need root anyway.
if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' own-netns "$@"
fi
exec "$@"
