# Helpers shared by the bench scripts (sourced).

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() { local p=$1; while ! port_free "$p"; do p=$((p + 1)); done; echo "$p"; }

# Unmounts what a run left mounted below work directory $1 (deepest first),
# then removes the directory, unless BENCH_KEEP is set.
release_workdir() {
  awk -v d="$1/" 'index($2, d) == 1 { print $2 }' /proc/self/mounts | sort -r | while read -r m; do
    fusermount3 -u "$m" 2>/dev/null || umount -l "$m" 2>/dev/null; done
  if [ -n "${BENCH_KEEP:-}" ]; then echo "Kept $1"; else rm -rf "$1"; fi
}
