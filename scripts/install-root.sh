#!/usr/bin/env bash
# install-root.sh <new tree> <install root> : brings an install root up to a
# freshly installed tree (the output of `cmake --install`), the way a package
# manager upgrades a package:
#
# - programs, libraries, templates and stand-ins (everything outside the
#   configuration directories and log/) are replaced whole;
# - the configuration files the build ships (config/ and lib/<layer>/config/)
#   are merged: a file nobody changed since it was installed is replaced by
#   the new one; a file the user or the agent changed is kept. For an INI
#   file the new one is taken with every key that was changed, or added,
#   carried over (so new keys arrive and changed ones stay); any other
#   changed file is kept as it is and, when the build ships a different one,
#   the new one is put beside it as "<file>.new";
# - everything else stays: files the build does not ship (config/known_hosts,
#   config/Summary.ini, keys, pins, certificates, config/exresource/), log/
#   and whatever else the root holds.
#
# What was installed last is recorded under <install root>/.shipped (a copy
# of the shipped configuration files), which is what "changed" is measured
# against. A configuration file that is deleted comes back as shipped at the
# next run; a root removed whole starts from scratch.
#
# Modes do not depend on the caller's umask nor on the new tree's (a tree
# installed under a umask of 077 has directories of mode 0700): they come
# from the table below, so that the service user can enter the root and read
# the programs, templates and configuration the build ships, also in a root
# laid out under such a umask before.
#
#   the root, and each directory the new tree has      0755 (log/: when made)
#   a file the build ships that is a program (any x)   0755
#   any other file the build ships                     0644
#
# A configuration file the user or the agent changed keeps its own mode; a
# directory the new tree does not have (log/service_user, keys, workspaces)
# keeps its own. log/ is the agent's: made here (0755) only when the root has
# none; one that exists keeps its mode and owner, which the agent sets where
# it makes it (0750, with search permission for others added so that the
# service user reaches log/service_user).
set -euo pipefail
umask 022
if [ $# -ne 2 ] || [ ! -d "$1" ]; then
  echo "usage: $0 <new tree> <install root>" >&2
  exit 2
fi
new=$(cd "$1" && pwd)
mkdir -p "$2"
root=$(cd "$2" && pwd)
rec="$root/.shipped"

# Gives what the build shipped at <path> (a file, or a tree) the modes of the
# table; links are left as they are.
ship_modes() {
  find "$1" -type d -exec chmod 0755 {} + -o -type f -perm /111 -exec chmod 0755 {} + \
    -o -type f -exec chmod 0644 {} +
}

# Replaces <root>/<rel> by <new>/<rel> whole.
replace() {
  rm -rf "${root:?}/$1"
  mkdir -p "$(dirname "$root/$1")"
  cp -a "$new/$1" "$root/$1"
  ship_modes "$root/$1"
}

is_conf() {
  case "$1" in
    config/*|lib/*/config/*) return 0 ;;
  esac
  return 1
}

# An INI file: its first line that is neither blank nor a comment is a
# section header (a JSON file begins with "{" or with "[" and a value).
is_ini() {
  awk '/^[ \t]*$/ || /^[ \t]*[#;]/ { next }
       { exit ($0 ~ /^[ \t]*\[[^]"{]*\][ \t]*$/) ? 0 : 1 }
       END { }' "$1"
}

# merge_ini <base> <current> <new>: prints <new> with every key of <current>
# whose value differs from <base> (or that <base> lacks) in place of the new
# one, added at the end of its section when <new> lacks it; sections of
# <current> that <new> lacks follow at the end with those keys.
merge_ini() {
  awk '
    function trim(s) { sub(/^[ \t\r]+/, "", s); sub(/[ \t\r]+$/, "", s); return s }
    function header(l) { return l ~ /^[ \t]*\[[^]]*\][ \t]*$/ }
    function secname(l) { l = trim(l); return substr(l, 2, length(l) - 2) }
    function iskey(l) { return l !~ /^[ \t]*[#;]/ && index(l, "=") > 1 }
    function keyof(l) { return trim(substr(l, 1, index(l, "=") - 1)) }
    function valof(l) { return trim(substr(l, index(l, "=") + 1)) }
    # Appends the changed keys of section s that the new file lacks.
    function flush(s,   i, k) {
      for (i = 1; i <= ncur[s]; i++) {
        k = curkeys[s, i]
        if ((s SUBSEP k) in changed && !((s SUBSEP k) in used)) { print curline[s, k]; used[s, k] = 1 }
      }
    }
    FNR == 1 { file++; sec = "" }
    file == 1 { if (header($0)) sec = secname($0); else if (iskey($0)) base[sec, keyof($0)] = valof($0); next }
    file == 2 {
      if (header($0)) { sec = secname($0); if (!(sec in seen)) { seen[sec] = 1; order[++nsec] = sec } ; next }
      if (!iskey($0)) next
      k = keyof($0)
      if (!((sec SUBSEP k) in base) || base[sec, k] != valof($0)) {
        if (!((sec SUBSEP k) in curline)) curkeys[sec, ++ncur[sec]] = k
        curline[sec, k] = $0; changed[sec, k] = 1
      }
      next
    }
    {
      if (header($0)) { flush(sec); sec = secname($0); insec[sec] = 1; print; next }
      if (iskey($0) && ((sec SUBSEP keyof($0)) in changed)) {
        k = keyof($0)
        if (!((sec SUBSEP k) in used)) { print curline[sec, k]; used[sec, k] = 1 }
        next
      }
      print
    }
    END {
      flush(sec)
      for (i = 1; i <= nsec; i++) {
        s = order[i]
        if (s in insec || ncur[s] == 0) continue
        print "[" s "]"
        flush(s)
      }
    }' "$1" "$2" "$3"
}

# Writes <content file> to <target> in place of it, keeping the target's
# mode and owner (a temporary file beside it, renamed).
put_over() {
  local src=$1 target=$2 tmp
  tmp=$(mktemp "$target.XXXXXX")
  cat "$src" >"$tmp"
  chmod --reference="$target" "$tmp"
  chown --reference="$target" "$tmp" 2>/dev/null || true
  mv -f "$tmp" "$target"
}

notes=()
merge_conf() {
  local rel=$1 cur="$root/$1" base="$rec/$1" next="$new/$1"
  if [ ! -e "$cur" ] && [ ! -L "$cur" ]; then
    mkdir -p "$(dirname "$cur")"
    cp -a "$next" "$cur"
    ship_modes "$cur"
  elif [ -f "$base" ] && cmp -s "$cur" "$base"; then
    cmp -s "$cur" "$next" || replace "$rel"
  elif cmp -s "$cur" "$next"; then
    :
  elif [ -f "$cur" ] && is_ini "$next" && is_ini "$cur"; then
    local merged
    merged=$(mktemp)
    if [ -f "$base" ]; then merge_ini "$base" "$cur" "$next" >"$merged"; else merge_ini "$next" "$cur" "$next" >"$merged"; fi
    cmp -s "$merged" "$cur" || put_over "$merged" "$cur"
    rm -f "$merged"
  elif [ -f "$base" ] && cmp -s "$base" "$next"; then
    :  # changed here, the same as shipped before: kept
  else
    cp -a "$next" "$cur.new"
    ship_modes "$cur.new"
    notes+=("$rel: your version is kept; the one of this build is $rel.new")
  fi
  mkdir -p "$(dirname "$rec/$rel")"
  cp -a "$next" "$rec/$rel"
}

# Programs, libraries, templates, stand-ins: replaced whole, except the
# configuration directories below lib/.
for entry in "$new"/* "$new"/.[!.]*; do
  [ -e "$entry" ] || [ -L "$entry" ] || continue
  name=${entry##*/}
  case "$name" in
    config|log|.shipped) continue ;;
    lib)
      mkdir -p "$root/lib"
      for sub in "$new/lib"/* "$new/lib"/.[!.]*; do
        [ -e "$sub" ] || [ -L "$sub" ] || continue
        s=${sub##*/}
        if [ -d "$sub" ] && [ ! -L "$sub" ] && [ -d "$sub/config" ]; then
          mkdir -p "$root/lib/$s"
          for part in "$sub"/* "$sub"/.[!.]*; do
            [ -e "$part" ] || [ -L "$part" ] || continue
            [ "${part##*/}" = config ] || replace "lib/$s/${part##*/}"
          done
        else
          replace "lib/$s"
        fi
      done ;;
    *) replace "$name" ;;
  esac
done
if [ ! -e "$root/log" ] && [ ! -L "$root/log" ]; then
  mkdir "$root/log"
  chmod 0755 "$root/log"
fi

# The configuration files: merged one by one.
while IFS= read -r -d '' f; do
  rel=${f#"$new"/}
  is_conf "$rel" && merge_conf "$rel"
done < <(for d in "$new/config" "$new"/lib/*/config; do [ -d "$d" ] && find "$d" -type f -print0; done)

# Configuration files this build no longer ships: removed when nobody
# changed them.
if [ -d "$rec" ]; then
  while IFS= read -r -d '' f; do
    rel=${f#"$rec"/}
    if [ ! -e "$new/$rel" ]; then
      if [ -f "$root/$rel" ] && cmp -s "$root/$rel" "$f"; then rm -f "$root/$rel"; fi
      rm -f "$f"
    fi
  done < <(find "$rec" -type f -print0)
fi

# The directories that stay (the root, lib/, the configuration directories)
# take the mode of the table; log/ keeps its own.
chmod 0755 "$root"
while IFS= read -r -d '' d; do
  rel=${d#"$new"/}
  case "$rel" in log|log/*) continue ;; esac
  [ -d "$root/$rel" ] && [ ! -L "$root/$rel" ] && chmod 0755 "$root/$rel"
done < <(find "$new" -mindepth 1 -type d -print0)

for n in ${notes[@]+"${notes[@]}"}; do echo "Note: $n"; done
exit 0
