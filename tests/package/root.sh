# The throwaway Debian roots of the lanes (tests/package/installed-root,
# tests/booted/lane, tests/distro/lane, tests/cross/lane): the cached debootstrap
# base, the packages installed from their files, commands
# run in a root through namespaces of its own, and the stages' outcomes.
# Sourced; the caller defines skip() and fail() and sets root (the root to
# enter) and cache (where the base and apt's downloads are kept).

# Each stage of a lane leaves its outcome for the next in a file: "ok",
# "skip: why", "fail: why". A stage after one that did not pass says why and
# ends the same way (the caller's skip and fail).
require_stage() {
  local state
  state=$(cat "$1" 2>/dev/null || echo "fail: $2 did not run")
  case $state in
    ok) ;;
    skip:*) skip "${state#skip: }" ;;
    *) fail "${state#fail: }" ;;
  esac
}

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

# Installs PACKAGE... from their .deb files in the root's /tmp/debs with apt,
# which resolves their Depends from the archive, apt's words into LOG; if that
# fails, once more after an update, as the base's package lists may have gone
# stale since it was made. apt's status.
install_debs() {
  local log=$1 apt=(apt-get install -y -q --no-install-recommends -o APT::Sandbox::User=root) package
  shift
  for package in "$@"; do apt+=(/tmp/debs/"$package"_*.deb); done
  # Globs are the root's: expanded by its shell.
  in_root sh -c "${apt[*]}" >"$log" 2>&1 && return 0
  in_root apt-get update -q >>"$log" 2>&1 || true
  in_root sh -c "${apt[*]}" >>"$log" 2>&1
}

# The libqt6* packages installed in the root, a line each ("NAME STATUS").
installed_qt() {
  in_root dpkg-query -W -f='${Package} ${Status}\n' 'libqt6*' 2>/dev/null | grep ' installed$' || true
}

# Makes the base root BASE of CODENAME (this machine's release if none given)
# from the mirror apt uses here; of Debian architecture ARCH if given (a
# board's root, its programs run under qemu-user through binfmt_misc).
make_base() {
  local mirror host base=$1
  host=$(. /etc/os-release && echo "$VERSION_CODENAME")
  local codename=${2:-$host} arch=${3:-}
  # The mirror of the host's own release; another release from the same site.
  mirror=$(apt-get indextargets --format '$(SITE)' "Release: $host" 'Identifier: Packages' 2>/dev/null | head -n 1)
  mirror=${mirror:-http://deb.debian.org/debian}
  echo "making the base root: debootstrap $codename from $mirror"
  rm -rf "$base.partial"
  local started=$SECONDS
  # systemd for systemd-analyze, man-db for man: what a Debian desktop has;
  # a board's root is minbase alone, as every step in it is emulated.
  # A second try for a download cut short. In a mount namespace of its own,
  # so that a /proc it leaves mounted in the root goes with it.
  local variant=(--variant=minbase --include=systemd,man-db)
  [[ -z $arch ]] || variant=(--variant=minbase --arch="$arch")
  local bootstrap=(unshare --mount debootstrap "${variant[@]}"
    "$codename" "$base.partial" "$mirror")
  if ! "${bootstrap[@]}" >"$cache/debootstrap.log" 2>&1 &&
    ! "${bootstrap[@]}" >>"$cache/debootstrap.log" 2>&1; then
    tail -n 5 "$cache/debootstrap.log"
    rm -rf "$base.partial"
    skip "debootstrap could not make a $codename${arch:+ $arch} root from $mirror (log: $cache/debootstrap.log)"
  fi
  # No service starts in the root, whatever a package asks.
  printf '#!/bin/sh\nexit 101\n' >"$base.partial/usr/sbin/policy-rc.d"
  chmod 755 "$base.partial/usr/sbin/policy-rc.d"
  cp /etc/resolv.conf "$base.partial/etc/resolv.conf"
  root=$base.partial in_root apt-get update -q >/dev/null || skip "apt-get update failed in the base root"
  mv "$base.partial" "$base"
  echo "base root made in $((SECONDS - started)) s"
}

