# The throwaway Debian roots of the package lanes (tests/package/installed-root,
# tests/booted/lane): the cached debootstrap base, and commands run in a root
# through namespaces of its own. Sourced; the caller defines skip() and sets
# root (the root to enter) and cache (where the base and apt's downloads are
# kept).

# Runs a command in the root with namespaces of its own. --net: loopback only.
in_root() {
  local isolation=(--mount --pid --fork --kill-child)
  if [[ $1 == --net ]]; then
    isolation+=(--net)
    shift
  fi
  unshare "${isolation[@]}" sh -ec '
    root=$1; shift
    ip link set lo up 2>/dev/null || true
    mount -t proc proc "$root/proc"
    [ -z "$BRENVO_ARCHIVES" ] || mount --bind "$BRENVO_ARCHIVES" "$root/var/cache/apt/archives"
    exec chroot "$root" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      HOME=/root LANG=C.UTF-8 "$@"' sh "$root" "$@"
}

make_base() {
  local codename mirror base=$1
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  mirror=$(apt-get indextargets --format '$(SITE)' "Release: $codename" 'Identifier: Packages' 2>/dev/null | head -n 1)
  mirror=${mirror:-http://deb.debian.org/debian}
  echo "making the base root: debootstrap $codename from $mirror"
  rm -rf "$base.partial"
  local started=$SECONDS
  # systemd for systemd-analyze, man-db for man: what a Debian desktop has.
  # A second try for a download cut short.
  if ! debootstrap --variant=minbase --include=systemd,man-db "$codename" "$base.partial" "$mirror" \
      >"$cache/debootstrap.log" 2>&1 &&
    ! debootstrap --variant=minbase --include=systemd,man-db "$codename" "$base.partial" "$mirror" \
      >>"$cache/debootstrap.log" 2>&1; then
    tail -n 5 "$cache/debootstrap.log"
    rm -rf "$base.partial"
    skip "debootstrap could not make a $codename root from $mirror (log: $cache/debootstrap.log)"
  fi
  # No service starts in the root, whatever a package asks.
  printf '#!/bin/sh\nexit 101\n' >"$base.partial/usr/sbin/policy-rc.d"
  chmod 755 "$base.partial/usr/sbin/policy-rc.d"
  cp /etc/resolv.conf "$base.partial/etc/resolv.conf"
  root=$base.partial in_root apt-get update -q >/dev/null || skip "apt-get update failed in the base root"
  mv "$base.partial" "$base"
  echo "base root made in $((SECONDS - started)) s"
}

