# shellcheck shell=bash
# The box in a bottle (scripts/boxtest): a Debian 12 image as the box runs it,
# booted under qemu (TCG, no network device) with the packages to test and
# the in-VM scripts (tests/box/) shared over 9p. Sourced after common.sh
# (ensure_packages).
#
#   bottle_image ARCH [DEB]      builds or reuses the cached image; sets
#                                bottle_img, bottle_kernel, bottle_initrd
#   bottle_boot ARCH SHARE LOG TIMEOUT
#                                boots it, the share mounted at /bottle; the
#                                box runs /bottle/run and powers off
#
# The image is cached in /var/cache/kelbix-bottle/<arch>-<hash>, the hash
# taken over its whole recipe (the packages and the customisation text), so
# changing either builds a new one. Inside the image, bottle-run.service
# mounts the share, runs /bottle/run with its output to
# /bottle/out/story.log and the console, writes the exit status to
# /bottle/out/status and powers the box off.

bottle_cache=${KELBIX_BOTTLE_CACHE:-/var/cache/kelbix-bottle}
bottle_suite=bookworm
bottle_mirror=http://deb.debian.org/debian
bottle_security=http://deb.debian.org/debian-security
bottle_disk_size=3G

# What the box runs besides the agent's own dependencies (read from the .deb
# at recipe time): the kernel and its initramfs, the spooler, the broker the
# box's tests talk to, python3 for the gadget-side helpers, and the libraries
# of kelbix-cloud-sim and kelbix-request, which come as bare programs.
bottle_base_packages=(
  systemd-sysv udev kmod initramfs-tools
  cups cups-bsd cups-client iputils-ping iproute2 procps libcap2-bin
  rabbitmq-server curl python3
  librabbitmq4 libcurl4 libhidapi-hidraw0 libpcre2-8-0 libsystemd0 libssl3
  libcpp-httplib0.11 libbrotli1 zlib1g libstdc++6 libcups2
)

_bottle_log() { echo "boxtest: $*" >&2; }

# Modules the box needs before its root is mounted: the virtio disk and ext4.
# virtio_mmio is for the arm64 "virt" machine.
_bottle_initrd_modules() {
  case $1 in
    amd64) echo virtio_pci virtio_blk ext4 crc32c_generic ;;
    arm64) echo virtio_pci virtio_mmio virtio_blk ext4 crc32c_generic ;;
  esac
}

# bottle_deb_depends DEB: the package names of DEB's Depends and
# Pre-Depends, versions and alternatives left out (the first one is taken).
bottle_deb_depends() {
  local field
  for field in Depends Pre-Depends; do
    dpkg-deb --field "$1" "$field"
  done | tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/:any//' -e 's/[[:space:]]//g' |
    grep -v '^$' | sort -u
}

# The hook run in the tree once the essential packages are in, before the
# kernel: a short explicit list of initramfs modules (MODULES=most takes a
# long while to pack under qemu-user, and the list is all the box needs).
_bottle_essential_hook() {
  local modules=$1
  cat <<EOF
set -eu
root=\$1
mkdir -p "\$root/etc/initramfs-tools/conf.d" "\$root/etc/initramfs-tools/hooks"
echo MODULES=list >"\$root/etc/initramfs-tools/conf.d/bottle"
cat >"\$root/etc/initramfs-tools/hooks/bottle" <<'HOOK'
#!/bin/sh
[ "\$1" = prereqs ] && exit 0
. /usr/share/initramfs-tools/hook-functions
for m in $modules; do
  manual_add_modules "\$m"
  echo "\$m" >>"\$DESTDIR/conf/modules"
done
HOOK
chmod 755 "\$root/etc/initramfs-tools/hooks/bottle"
EOF
}

# The customisation of the finished tree.
_bottle_customize_hook() {
  cat <<'EOF'
set -eu
root=$1
echo kelbix-box >"$root/etc/hostname"
cat >"$root/etc/hosts" <<'HOSTS'
127.0.0.1 localhost
127.0.1.1 kelbix-box
# The agent's connectivity check pings this host; a story makes it answer by
# putting 10.99.0.1 on a dummy interface.
10.99.0.1 www.kelbix.com
HOSTS
echo '/dev/vda / ext4 rw,errors=remount-ro 0 0' >"$root/etc/fstab"
printf '9p\n9pnet_virtio\n' >"$root/etc/modules-load.d/bottle.conf"

cat >"$root/usr/local/sbin/bottle-run" <<'RUN'
#!/bin/bash
# Runs the story from the host's share and powers the box off, whatever
# happens: the host waits for qemu to end.
trap 'sync; poweroff -f' EXIT
mkdir -p /bottle
if ! mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 bottle /bottle; then
  echo "bottle-run: cannot mount the share" >&2
  exit 1
fi
mkdir -p /bottle/out
echo "bottle-run: story starts, $(cut -d' ' -f1 /proc/uptime)s after boot"
/bottle/run 2>&1 | tee /bottle/out/story.log
status=${PIPESTATUS[0]}
echo "$status" >/bottle/out/status
echo "bottle-run: story ended with status $status"
RUN
chmod 755 "$root/usr/local/sbin/bottle-run"

cat >"$root/etc/systemd/system/bottle-run.service" <<'UNIT'
[Unit]
Description=Story of the box in a bottle
After=basic.target cups.service systemd-udev-trigger.service

[Service]
Type=oneshot
ExecStart=/usr/local/sbin/bottle-run
StandardOutput=journal+console
StandardError=journal+console

[Install]
WantedBy=multi-user.target
UNIT
chroot "$root" systemctl enable bottle-run.service rabbitmq-server.service cups.service
# Nobody logs in; timers only add noise and load under emulation.
chroot "$root" systemctl mask serial-getty@ttyS0.service serial-getty@ttyAMA0.service \
  getty@tty1.service apt-daily.timer apt-daily-upgrade.timer man-db.timer \
  e2scrub_all.timer fstrim.timer
EOF
}

# bottle_recipe ARCH DEB: the whole recipe as text; its hash names the image.
bottle_recipe() {
  local arch=$1 deb=${2:-} kernel
  case $arch in
    amd64) kernel=linux-image-amd64 ;;
    arm64) kernel=linux-image-arm64 ;;
    *) _bottle_log "unknown architecture $arch"; return 1 ;;
  esac
  echo "arch $arch"
  echo "suite $bottle_suite $bottle_mirror $bottle_security"
  echo "disk $bottle_disk_size"
  local depends=
  [ -z "$deb" ] || depends=$(bottle_deb_depends "$deb" | tr '\n' ' ')
  echo "packages $kernel ${bottle_base_packages[*]} $depends"
  echo "--- essential hook"
  _bottle_essential_hook "$(_bottle_initrd_modules "$arch")"
  echo "--- customize hook"
  _bottle_customize_hook
}

# bottle_image ARCH [DEB]: sets bottle_img, bottle_kernel and bottle_initrd
# to the files of the cached image, building it first when it is missing.
# DEB's dependencies go into the image (without DEB, only the base list: a
# different recipe, so a different image). A new image of ARCH replaces the
# older ones.
bottle_image() {
  local arch=$1 deb=${2:-} recipe hash dir
  recipe=$(bottle_recipe "$arch" "$deb") || return
  hash=$(sha256sum <<<"$recipe" | cut -c1-16)
  dir=$bottle_cache/$arch-$hash
  bottle_img=$dir/root.img
  bottle_kernel=$dir/vmlinuz
  bottle_initrd=$dir/initrd.img
  if [ -f "$bottle_img" ] && [ -f "$bottle_kernel" ] && [ -f "$bottle_initrd" ]; then
    _bottle_log "reusing image $dir"
    return 0
  fi
  local tmp start=$SECONDS
  mkdir -p "$bottle_cache"
  # What a failed build left, kept until now to be looked at.
  rm -rf "$bottle_cache/.build-$arch-"*
  tmp=$(mktemp -d "$bottle_cache/.build-$arch-XXXXXX")
  _bottle_log "building image $dir (a few minutes; log in $tmp/mmdebstrap.log)"
  printf '%s\n' "$recipe" >"$tmp/recipe"
  _bottle_essential_hook "$(_bottle_initrd_modules "$arch")" >"$tmp/essential.sh"
  _bottle_customize_hook >"$tmp/customize.sh"
  local packages
  packages=$(sed -n 's/^packages //p' "$tmp/recipe" | tr ' ' ',' | sed 's/,*$//')
  if ! mmdebstrap --variant=apt --arch="$arch" --include="$packages" \
    --aptopt='APT::Install-Recommends "false"' \
    --essential-hook="sh $tmp/essential.sh \"\$1\"" \
    --customize-hook="sh $tmp/customize.sh \"\$1\"" \
    "$bottle_suite" "$tmp/tree" \
    "deb $bottle_mirror $bottle_suite main" \
    "deb $bottle_mirror $bottle_suite-updates main" \
    "deb $bottle_security $bottle_suite-security main" >"$tmp/mmdebstrap.log" 2>&1; then
    tail -n 30 "$tmp/mmdebstrap.log" >&2
    _bottle_log "mmdebstrap failed; the tree is left in $tmp"
    return 1
  fi
  # The box's own kernel, not the host's.
  local boot=$tmp/tree/boot
  cp "$(find "$boot" -name 'vmlinu*-*' | sort | tail -n1)" "$tmp/vmlinuz"
  cp "$(find "$boot" -name 'initrd.img-*' | sort | tail -n1)" "$tmp/initrd.img"
  # mke2fs copies the tree with owners, modes and extended attributes (ping's
  # capability), without mounting anything.
  if ! mke2fs -q -t ext4 -L root -d "$tmp/tree" "$tmp/root.img" "$bottle_disk_size" >>"$tmp/mmdebstrap.log" 2>&1; then
    tail -n 5 "$tmp/mmdebstrap.log" >&2
    _bottle_log "mke2fs failed; the tree is left in $tmp"
    return 1
  fi
  rm -rf "$tmp/tree"
  chmod 755 "$tmp"
  rm -rf "$bottle_cache/$arch"-*
  mv "$tmp" "$dir"
  _bottle_log "image built in $((SECONDS - start))s"
}

# bottle_boot ARCH SHARE LOG TIMEOUT: boots the image with SHARE as the
# box's /bottle and the serial console in LOG, printing the console as it
# comes. Killed after TIMEOUT seconds. Returns qemu's status (124 on
# timeout).
bottle_boot() {
  local arch=$1 share=$2 log=$3 timeout=$4
  local qemu=() console append="root=/dev/vda rootfstype=ext4 rw quiet systemd.show_status=1 panic=-1"
  case $arch in
    amd64)
      console=ttyS0
      qemu=(qemu-system-x86_64 -machine q35)
      ;;
    arm64)
      console=ttyAMA0
      # cortex-a72 emulates about four times faster than -cpu max.
      qemu=(qemu-system-aarch64 -machine virt -cpu cortex-a72)
      ;;
  esac
  : >"$log"
  local pid rc=0
  # --foreground keeps qemu in the caller's process group, so that stopping
  # the caller (^C, a killed job) stops qemu too.
  timeout --foreground --kill-after=10 "$timeout" "${qemu[@]}" \
    -accel tcg,thread=multi -smp 2 -m 2048 -no-reboot \
    -display none -monitor none -serial "file:$log" -nic none \
    -kernel "$bottle_kernel" -initrd "$bottle_initrd" \
    -append "$append console=$console" \
    -drive "file=$bottle_img,format=raw,if=virtio,snapshot=on" \
    -virtfs "local,path=$share,mount_tag=bottle,security_model=none,id=bottle" &
  pid=$!
  if [ "${bottle_quiet:-0}" -eq 0 ]; then
    tail -F -n +1 --pid="$pid" "$log" 2>/dev/null | sed -u 's/^/   box | /' &
  fi
  wait "$pid" || rc=$?
  wait || true
  return "$rc"
}
