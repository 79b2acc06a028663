# shellcheck shell=bash
# Helpers for the CI scripts that work in Debian roots made with debootstrap; sourced after
# lib.sh. A script that mounts calls roots_unmount in its EXIT trap before it removes a root.

roots_mounted=()

# root_mount TYPE TARGET [OPTIONS], or root_mount --bind-ro SOURCE TARGET
root_mount() {
  if [[ $1 == --bind-ro ]]; then
    mkdir -p "$3"
    mount --bind "$2" "$3"
    mount -o remount,bind,ro "$3"
    roots_mounted+=("$3")
    return
  fi
  mkdir -p "$2"
  mount -t "$1" ${3:+-o "$3"} "$1" "$2"
  roots_mounted+=("$2")
}

roots_unmount() {
  local i
  for ((i = ${#roots_mounted[@]} - 1; i >= 0; i--)); do
    umount "${roots_mounted[i]}" 2>/dev/null || umount -l "${roots_mounted[i]}" || true
  done
  roots_mounted=()
}

# Deleting through a mount that is still there would delete host files.
root_remove() {  # DIR
  local left
  left=$(findmnt -rn -o TARGET | grep -F "$1/" || true)
  if [[ -n $left ]]; then
    ci_log "still mounted below $1, not removing it:"
    echo "$left"
    return 1
  fi
  rm -rf --one-file-system "$1"
}

# Emulation: the qemu-user-static package does not register its handler on every machine, so
# register it here with F (the kernel opens the interpreter now, so it also works inside a
# chroot).
register_qemu_aarch64() {
  local dir=/proc/sys/fs/binfmt_misc
  [[ $(uname -m) != aarch64 ]] || return 0
  [[ -x /usr/bin/qemu-aarch64-static ]] || ci_die "install qemu-user-static"
  mountpoint -q "$dir" || mount -t binfmt_misc binfmt_misc "$dir"
  # A handler without F would look for its interpreter inside the root.
  if [[ -e $dir/qemu-aarch64 ]] && ! grep -q '^flags: .*F' "$dir/qemu-aarch64"; then
    echo -1 >"$dir/qemu-aarch64"
  fi
  if [[ ! -e $dir/qemu-aarch64 ]]; then
    printf '%s' ':qemu-aarch64:M::\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-aarch64-static:F' \
      >"$dir/register"
  fi
  grep -qx enabled "$dir/qemu-aarch64" || ci_die "the qemu-aarch64 binfmt handler is disabled"
}

# The clean root every other one starts from: Debian's minimal base with python3 and
# python3-venv, nothing to build with. Made once; DIR/.dirwake-ci-root marks it done.
make_clean_root() {  # ARCH SUITE DIR
  local arch=$1 suite=$2 dir=$3 start=$SECONDS
  command -v debootstrap >/dev/null || ci_die "install debootstrap"
  if [[ -e $dir/.dirwake-ci-root ]]; then
    ci_log "reusing the clean $arch root in $dir"
    return
  fi
  [[ $arch == amd64 ]] || register_qemu_aarch64
  ci_log "debootstrap $suite $arch (python3, python3-venv) into $dir"
  debootstrap --arch="$arch" --variant=minbase --include=python3,python3-venv "$suite" "$dir" \
    http://deb.debian.org/debian
  touch "$dir/.dirwake-ci-root"
  ci_log "debootstrap took $((SECONDS - start)) s"
}

# pip in a root must trust the certificates the host trusts (a machine may reach the package
# index through a proxy of its own).
host_ca_bundle() {
  local f
  for f in "${PIP_CERT:-}" "${SSL_CERT_FILE:-}" /etc/ssl/certs/ca-certificates.crt; do
    if [[ -n $f && -f $f ]]; then
      echo "$f"
      return
    fi
  done
}

# Network settings and the mounts a test run needs.
prepare_root() {  # DIR
  local dir=$1 ca
  cp /etc/resolv.conf "$dir/etc/resolv.conf"
  ca=$(host_ca_bundle)
  if [[ -n $ca ]]; then
    mkdir -p "$dir/etc/dirwake-ci"
    cp "$ca" "$dir/etc/dirwake-ci/ca-bundle.crt"
  fi
  [[ -e $dir/etc/hosts ]] || printf '127.0.0.1 localhost\n::1 localhost\n' >"$dir/etc/hosts"
  root_mount proc "$dir/proc"
  root_mount tmpfs "$dir/dev/shm" mode=1777
}

# Runs SCRIPT with bash in root DIR with a clean environment; VAR=VALUE arguments are added to
# it.
run_in_root() {  # DIR SCRIPT [VAR=VALUE...]
  local dir=$1 script=$2 ca_env=()
  shift 2
  if [[ -f $dir/etc/dirwake-ci/ca-bundle.crt ]]; then
    ca_env=(PIP_CERT=/etc/dirwake-ci/ca-bundle.crt SSL_CERT_FILE=/etc/dirwake-ci/ca-bundle.crt)
  fi
  chroot "$dir" /usr/bin/env -i \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TMPDIR=/tmp CI="${CI:-}" DEBIAN_FRONTEND=noninteractive \
    PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1 \
    PIP_DEFAULT_TIMEOUT="${PIP_DEFAULT_TIMEOUT:-60}" \
    ${ca_env[@]+"${ca_env[@]}"} "$@" \
    /bin/bash -c "$script"
}
