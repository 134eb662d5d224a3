# shellcheck shell=bash
# USB devices for the box to discover, made inside it: dummy_hcd is a USB
# host controller and device controller (UDC) in one, wired back to back, and
# libcomposite builds gadgets on its UDCs through configfs. A plugged gadget
# enumerates on the box's own USB bus as a real device would: usblp binds the
# printer (/dev/usb/lp*), usbhid the drawer (/dev/hidraw*), udev sees both.
#
#   gadget_create printer|drawer   define the gadget (unplugged)
#   gadget_plug NAME               connect it to a free UDC
#   gadget_unplug NAME             disconnect it
#   gadget_host_hold on|off        the host leaves new devices unconfigured,
#                                  or configures them at once again
#   gadget_host_configure NAME     the host configures the held gadget
#   gadget_remove NAME             unplug and undo gadget_create
#   gadget_stop_serving            end the helpers gadget_*_serve started
#   gadget_printer_status BITS     the printer's port status bits
#   gadget_printer_realtime WORDS  its answers to real-time status requests
#   gadget_printer_hold on|off     the printer stops taking data, or goes on
#
# Gadget side, once plugged: /dev/g_printer0 (usb_f_printer) and /dev/hidg0
# (usb_f_hid); tests/box/printer-gadget and tests/box/drawer-gadget play the
# printer and the drawer there.

GADGET_ROOT=/sys/kernel/config/usb_gadget

# The receipt printer: an Epson TM-T20.
GADGET_PRINTER_VENDOR=0x04b8
GADGET_PRINTER_PRODUCT=0x0e15
GADGET_PRINTER_SERIAL=BOX0001
GADGET_PRINTER_ID='MFG:EPSON;CMD:ESCPOS;MDL:TM-T20;CLS:PRINTER;'
# The cash drawer: pid.codes' test ids.
GADGET_DRAWER_VENDOR=0x1209
GADGET_DRAWER_PRODUCT=0x0001
GADGET_DRAWER_SERIAL=BOX0002

# Vendor-defined HID (usage page 0xFF00): one 8-byte input report and one
# 8-byte output report, no report ids.
_gadget_drawer_report_desc='\x06\x00\xff\x09\x01\xa1\x01\x15\x00\x26\xff\x00\x75\x08\x95\x08\x09\x02\x81\x02\x09\x03\x91\x02\xc0'

# Loads what the gadgets need. dummy_hcd gives one UDC unless told more; a
# UDC takes one gadget, so two are asked for, for the printer and the drawer
# to be plugged at the same time.
gadget_setup() {
  if [ ! -d /sys/module/dummy_hcd ]; then
    modprobe dummy_hcd num=2 || return
  fi
  modprobe libcomposite || return
  mountpoint -q /sys/kernel/config || mount -t configfs none /sys/kernel/config || return
  [ -d "$GADGET_ROOT" ]
}

_gadget_strings() {
  local g=$1
  mkdir -p "$g/strings/0x409" "$g/configs/c.1/strings/0x409"
  echo "$2" >"$g/strings/0x409/manufacturer"
  echo "$3" >"$g/strings/0x409/product"
  echo "$4" >"$g/strings/0x409/serialnumber"
  echo "$3" >"$g/configs/c.1/strings/0x409/configuration"
  echo 100 >"$g/configs/c.1/MaxPower"
}

gadget_create() {
  local name=$1 g
  gadget_setup || return
  g=$GADGET_ROOT/$name
  [ -d "$g" ] && return 0
  mkdir "$g" || return
  echo 0x0200 >"$g/bcdUSB"
  echo 0x0100 >"$g/bcdDevice"
  case $name in
    printer)
      echo "$GADGET_PRINTER_VENDOR" >"$g/idVendor"
      echo "$GADGET_PRINTER_PRODUCT" >"$g/idProduct"
      _gadget_strings "$g" EPSON TM-T20 "$GADGET_PRINTER_SERIAL"
      mkdir "$g/functions/printer.usb0"
      # The 6.1 kernel drops the last two characters written here, meaning
      # to drop just the newline: a space goes with it.
      printf '%s \n' "$GADGET_PRINTER_ID" >"$g/functions/printer.usb0/pnp_string"
      echo 10 >"$g/functions/printer.usb0/q_len"
      ln -s "$g/functions/printer.usb0" "$g/configs/c.1/"
      ;;
    drawer)
      echo "$GADGET_DRAWER_VENDOR" >"$g/idVendor"
      echo "$GADGET_DRAWER_PRODUCT" >"$g/idProduct"
      _gadget_strings "$g" Kelbix "Cash Drawer" "$GADGET_DRAWER_SERIAL"
      mkdir "$g/functions/hid.usb0"
      echo 0 >"$g/functions/hid.usb0/protocol"
      echo 0 >"$g/functions/hid.usb0/subclass"
      echo 8 >"$g/functions/hid.usb0/report_length"
      printf '%b' "$_gadget_drawer_report_desc" >"$g/functions/hid.usb0/report_desc"
      ln -s "$g/functions/hid.usb0" "$g/configs/c.1/"
      ;;
    *)
      echo "gadget_create: no gadget called $name" >&2
      rmdir "$g"
      return 1
      ;;
  esac
}

# The first UDC that no gadget is bound to.
_gadget_free_udc() {
  local udc used
  used=$(cat "$GADGET_ROOT"/*/UDC 2>/dev/null)
  for udc in /sys/class/udc/*; do
    udc=${udc##*/}
    grep -qxF "$udc" <<<"$used" || { echo "$udc"; return 0; }
  done
  echo "no free UDC (have: $(ls /sys/class/udc))" >&2
  return 1
}

gadget_plug() {
  local g=$GADGET_ROOT/$1 udc
  [ -n "$(cat "$g/UDC")" ] && return 0
  udc=$(_gadget_free_udc) || return
  echo "$udc" >"$g/UDC"
}

gadget_unplug() {
  local g=$GADGET_ROOT/$1
  [ -z "$(cat "$g/UDC" 2>/dev/null)" ] && return 0
  echo "" >"$g/UDC"
}

# gadget_host_hold on|off: whether the box's USB host leaves the devices
# plugged from now on unconfigured (not authorized) until
# gadget_host_configure, as a slow host would for a while.
gadget_host_hold() {
  local policy=1 hub
  [ "$1" = on ] && policy=0
  for hub in /sys/bus/platform/devices/dummy_hcd.*/usb*/authorized_default; do
    echo "$policy" >"$hub" || return
  done
}

gadget_host_configure() {
  local vendor product dev
  case $1 in
    printer) vendor=$GADGET_PRINTER_VENDOR product=$GADGET_PRINTER_PRODUCT ;;
    drawer) vendor=$GADGET_DRAWER_VENDOR product=$GADGET_DRAWER_PRODUCT ;;
    *) echo "gadget_host_configure: no gadget called $1" >&2; return 1 ;;
  esac
  for dev in /sys/bus/usb/devices/*; do
    if [ "$(cat "$dev/idVendor" 2>/dev/null)" = "${vendor#0x}" ] &&
      [ "$(cat "$dev/idProduct")" = "${product#0x}" ]; then
      echo 1 >"$dev/authorized"
      return
    fi
  done
  echo "gadget_host_configure: the host has no $1" >&2
  return 1
}

gadget_remove() {
  local g=$GADGET_ROOT/$1
  [ -d "$g" ] || return 0
  gadget_unplug "$1"
  rm -f "$g"/configs/c.1/*.usb0
  rmdir "$g"/configs/c.1/strings/0x409 "$g"/configs/c.1 "$g"/functions/* "$g"/strings/0x409 "$g"
}

# gadget_printer_serve OUT: starts tests/box/printer-gadget on the plugged
# printer, everything the host prints appended to OUT; the printer is online
# while it runs. Its status bits are set with gadget_printer_status. Not under
# check: a process left running in check's output capture stalls it, and the
# pid would be lost with check's subshell.
gadget_printer_serve() {
  gadget_printer_start "$1"
  wait_for 30 test -e "$BOX_OUT/printer.ready"
}

# gadget_printer_start OUT: the same without waiting for the gadget to open
# its device, which it does once the host has configured it.
gadget_printer_start() {
  _gadget_serve printer /dev/g_printer0 "$1" "$BOX_OUT/printer.status"
  GADGET_PRINTER_PID=$_gadget_pid
}

# _gadget_serve NAME DEVICE OUT CONTROL: starts tests/box/NAME-gadget on
# DEVICE in the background (its pid in _gadget_pid), OUT emptied first; it
# creates $BOX_OUT/NAME.ready once the device is open. Its log is
# $BOX_OUT/NAME-gadget.log.
_gadget_serve() {
  local name=$1 device=$2 out=$3 control=$4
  : >"$out"
  rm -f "$BOX_OUT/$name.ready"
  python3 "$BOX_DIR/$name-gadget" "$device" "$out" "$control" "$BOX_OUT/$name.ready" \
    >>"$BOX_OUT/$name-gadget.log" 2>&1 &
  _gadget_pid=$!
}

# gadget_printer_status BITS: the status the printer reports (a number, e.g.
# 0x18 selected and no error; 0x38 adds paper empty); applied within 0.2 s.
gadget_printer_status() {
  echo "$1" >"$BOX_OUT/printer.status"
}

# gadget_printer_realtime WORDS: what the printer's answers to real-time
# status requests tell besides paper end: "cover-open", "near-end", or "".
gadget_printer_realtime() {
  echo "$1" >"$BOX_OUT/printer.realtime.new" && mv "$BOX_OUT/printer.realtime.new" "$BOX_OUT/printer.realtime"
}

# gadget_printer_hold on|off: the printer stops taking data (the host's
# writes wait) or takes it again.
gadget_printer_hold() {
  if [ "$1" = on ]; then : >"$BOX_OUT/printer.hold"; else rm -f "$BOX_OUT/printer.hold"; fi
}

# gadget_drawer_serve LOG: starts tests/box/drawer-gadget on the plugged
# drawer, every report the host sends logged to LOG. The drawer's state is
# gadget_drawer_state's. Not under check either.
gadget_drawer_serve() {
  [ -f "$BOX_OUT/drawer.state" ] || echo 0 >"$BOX_OUT/drawer.state"
  _gadget_serve drawer /dev/hidg0 "$1" "$BOX_OUT/drawer.state"
  GADGET_DRAWER_PID=$_gadget_pid
  wait_for 30 test -e "$BOX_OUT/drawer.ready"
}

# gadget_drawer_state 0|1: closed or open.
gadget_drawer_state() {
  echo "$1" >"$BOX_OUT/drawer.state.new" && mv "$BOX_OUT/drawer.state.new" "$BOX_OUT/drawer.state"
}

gadget_stop_serving() {
  local pid
  for pid in ${GADGET_PRINTER_PID:-} ${GADGET_DRAWER_PID:-}; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  GADGET_PRINTER_PID='' GADGET_DRAWER_PID=''
  return 0
}
