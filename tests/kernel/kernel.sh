# The kernel that the QEMU lanes boot: Debian's own kernel package, fetched
# with apt-get download and unpacked (never installed), and the modules it
# needs for a given set. Sourced by tests/kernel/lane, tests/booted/lane and
# bench/run (through tests/kernel/lane); the caller defines say() (a line to standard error).
#
# LANE_KERNEL_CACHE names the one folder the kernel is kept in, so that
# bench/run boots the kernel that scripts/test fetched instead of fetching it
# again.

readonly KERNEL_META=linux-image-amd64

# The kernel package the meta package names now.
kernel_package() {
  apt-cache depends "$KERNEL_META" 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}'
}

download() {
  (cd "$1" && apt-get download -q -o APT::Sandbox::User=root "$2" >&2)
}

# Echoes the directory of the unpacked kernel (boot/vmlinuz-*, lib/modules/VER),
# kept in CACHE (or LANE_KERNEL_CACHE).
fetch_kernel() {
  local cache=${LANE_KERNEL_CACHE:-$1} package tree
  mkdir -p "$cache"
  # One fetch at a time per cache.
  exec 9>"$cache/.lock"
  flock 9
  if [[ -f "$cache/kernel/.complete" ]]; then
    echo "$cache/kernel"
    return 0
  fi
  package=$(kernel_package)
  if [[ -z "$package" && $(id -u) -eq 0 ]]; then
    say "apt-cache does not know $KERNEL_META; running apt-get update"
    apt-get update -q >&2 || true
    package=$(kernel_package)
  fi
  [[ -n "$package" ]] || { echo "no kernel package: apt-cache depends $KERNEL_META names none"; return 1; }
  rm -rf "$cache/download" "$cache/kernel.tmp"
  mkdir -p "$cache/download"
  say "downloading $package (once; kept in $cache)"
  if ! download "$cache/download" "$package"; then
    # A stale package index names a file the mirror no longer has.
    if [[ $(id -u) -ne 0 ]] || ! apt-get update -q >&2 || ! package=$(kernel_package) ||
       ! download "$cache/download" "$package"; then
      echo "apt-get download $package failed"
      return 1
    fi
  fi
  dpkg-deb -x "$cache"/download/*.deb "$cache/kernel.tmp" || { echo "dpkg-deb -x failed"; return 1; }
  tree=$(ls -d "$cache"/kernel.tmp/lib/modules/*/ 2>/dev/null | head -1)
  [[ -n "$tree" ]] || { echo "the package has no modules"; return 1; }
  depmod -b "$cache/kernel.tmp" "$(basename "$tree")" || { echo "depmod failed"; return 1; }
  rm -rf "$cache/kernel" "$cache/download"
  mv "$cache/kernel.tmp" "$cache/kernel"
  touch "$cache/kernel/.complete"
  echo "$cache/kernel"
}

# The modules asked for and all they depend on, in load order.
module_closure() {
  local tree=$1 version=$2; shift 2
  local dep="$tree/lib/modules/$version/modules.dep" m path deps
  for m in "$@"; do
    path=$(awk -v m="$m" '{ f = $1; sub(":", "", f); n = f; sub(".*/", "", n); sub("\\.ko.*", "", n);
                           gsub("_", "-", n); t = m; gsub("_", "-", t); if (n == t) { print f; exit } }' "$dep")
    [[ -n "$path" ]] || { echo "MISSING:$m"; continue; }
    deps=$(awk -v f="$path:" '$1 == f { for (i = NF; i > 1; i--) print $i }' "$dep")
    printf '%s\n' $deps "$path"
  done | awk '!seen[$0]++'
}

