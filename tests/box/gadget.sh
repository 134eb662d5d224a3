# shellcheck shell=bash
# USB devices for the box to discover, made inside it: dummy_hcd is a USB
# host controller and device controller (UDC) in one, wired back to back, and
# libcomposite builds gadgets on its UDCs through configfs. A plugged gadget
# enumerates on the box's own USB bus as a real device would: usblp binds the
# printer (/dev/usb/lp*), usbhid the drawer (/dev/hidraw*), udev sees both.
# Each UDC dummy_udc.N is wired to its own host controller dummy_hcd.N with
# one root port: a gadget's UDC is the port it is plugged into.
#
#   gadget_create NAME [KIND [SERIAL]]
#                                  define the gadget (unplugged): KIND printer
#                                  or drawer (default: NAME without a suffix,
#                                  so printer2 is a printer), SERIAL its USB
#                                  serial (default: the kind's)
#   gadget_serial NAME SERIAL      another serial for an unplugged gadget
#   gadget_plug NAME [UDC]         connect it to UDC, or to the first free one
#   gadget_unplug NAME             disconnect it
#   gadget_host_hold on|off        the host leaves new devices unconfigured,
#                                  or configures them at once again
#   gadget_host_configure NAME     the host configures the held gadget
#   gadget_host_device NAME        the host's sysfs USB device of the gadget
#   gadget_host_node NAME          its node on the host: /dev/usb/lpN of a
#                                  printer, /dev/hidrawN of a drawer
#   gadget_remove NAME             unplug and undo gadget_create
#   gadget_stop_serving [NAME]     end the helpers gadget_*_serve started (for
#                                  NAME, or all)
#   gadget_printer_status BITS [NAME]     the printer's port status bits
#   gadget_printer_realtime WORDS [NAME]  its answers to real-time status requests
#   gadget_printer_hold on|off [NAME]     the printer stops taking data, or goes on
# NAME defaults to printer (drawer) in the calls of one kind.
#
# Gadget side, once plugged: the function's node, /dev/g_printerN
# (usb_f_printer) or /dev/hidgN (usb_f_hid), its path in $BOX_OUT/NAME.dev and
# the UDC in $BOX_OUT/NAME.udc; tests/box/printer-gadget and
# tests/box/drawer-gadget play the printer and the drawer there, with their
# files $BOX_OUT/NAME.* (status, ready, hold, realtime, state) and log
# $BOX_OUT/NAME-gadget.log.

GADGET_ROOT=/sys/kernel/config/usb_gadget
# UDCs dummy_hcd is asked for: two printers and two drawers at once.
GADGET_UDCS=4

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
# UDC takes one gadget, so GADGET_UDCS are asked for.
gadget_setup() {
  if [ ! -d /sys/module/dummy_hcd ]; then
    modprobe dummy_hcd num="$GADGET_UDCS" || return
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

# The kind of the gadget NAME, from its function: printer or drawer.
_gadget_kind() {
  local g=$GADGET_ROOT/$1
  if [ -d "$g/functions/printer.usb0" ]; then
    echo printer
  elif [ -d "$g/functions/hid.usb0" ]; then
    echo drawer
  else
    echo "no gadget called $1" >&2
    return 1
  fi
}

gadget_create() {
  local name=$1 kind=${2:-} serial=${3:-} g
  gadget_setup || return
  g=$GADGET_ROOT/$name
  [ -d "$g" ] && return 0
  if [ -z "$kind" ]; then
    case $name in
      printer | drawer) kind=$name ;;
      *)
        echo "gadget_create: name the kind of $name (printer or drawer)" >&2
        return 1
        ;;
    esac
  fi
  case $kind in
    printer | drawer) ;;
    *)
      echo "gadget_create: no kind of gadget called $kind" >&2
      return 1
      ;;
  esac
  mkdir "$g" || return
  echo 0x0200 >"$g/bcdUSB"
  echo 0x0100 >"$g/bcdDevice"
  case $kind in
    printer)
      echo "$GADGET_PRINTER_VENDOR" >"$g/idVendor"
      echo "$GADGET_PRINTER_PRODUCT" >"$g/idProduct"
      _gadget_strings "$g" EPSON TM-T20 "${serial:-$GADGET_PRINTER_SERIAL}"
      # usb_f_printer has 4 minors: a fifth printer function fails here.
      mkdir "$g/functions/printer.usb0" || return
      # The 6.1 kernel drops the last two characters written here, meaning
      # to drop just the newline: a space goes with it.
      printf '%s \n' "$GADGET_PRINTER_ID" >"$g/functions/printer.usb0/pnp_string"
      echo 10 >"$g/functions/printer.usb0/q_len"
      ln -s "$g/functions/printer.usb0" "$g/configs/c.1/"
      ;;
    drawer)
      echo "$GADGET_DRAWER_VENDOR" >"$g/idVendor"
      echo "$GADGET_DRAWER_PRODUCT" >"$g/idProduct"
      _gadget_strings "$g" Kelbix "Cash Drawer" "${serial:-$GADGET_DRAWER_SERIAL}"
      mkdir "$g/functions/hid.usb0" || return
      echo 0 >"$g/functions/hid.usb0/protocol"
      echo 0 >"$g/functions/hid.usb0/subclass"
      echo 8 >"$g/functions/hid.usb0/report_length"
      printf '%b' "$_gadget_drawer_report_desc" >"$g/functions/hid.usb0/report_desc"
      ln -s "$g/functions/hid.usb0" "$g/configs/c.1/"
      ;;
  esac
}

# gadget_serial NAME SERIAL: the serial the unplugged gadget NAME reports
# when it is next plugged.
gadget_serial() {
  local g=$GADGET_ROOT/$1
  [ -d "$g" ] || { echo "gadget_serial: no gadget called $1" >&2; return 1; }
  [ -z "$(cat "$g/UDC")" ] || { echo "gadget_serial: $1 is plugged" >&2; return 1; }
  echo "$2" >"$g/strings/0x409/serialnumber"
}

# The first UDC that no gadget is bound to.
_gadget_free_udc() {
  local udc
  for udc in /sys/class/udc/*; do
    udc=${udc##*/}
    _gadget_udc_free "$udc" && { echo "$udc"; return 0; }
  done
  echo "no free UDC (have: $(ls /sys/class/udc))" >&2
  return 1
}

_gadget_udc_free() { ! cat "$GADGET_ROOT"/*/UDC 2>/dev/null | grep -qxF "$1"; }

# The gadget side's nodes of a kind of function: /dev/g_printer* or /dev/hidg*.
_gadget_nodes() {
  case $1 in
    printer) compgen -G '/dev/g_printer*' ;;
    drawer) compgen -G '/dev/hidg*' ;;
  esac
  return 0
}

# The node of the gadget's function that was not among the nodes $2 (a
# function's node appears when its gadget is bound, with the minor the
# function was given when it was made: the same at every plug).
_gadget_new_node() {
  local node
  for node in $(_gadget_nodes "$1"); do
    grep -qxF "$node" <<<"$2" || { echo "$node"; return 0; }
  done
  return 1
}

# gadget_plug NAME [UDC]: binds the gadget to UDC (e.g. dummy_udc.1), or to
# the first free one, and waits for its gadget-side node.
gadget_plug() {
  local name=$1 g=$GADGET_ROOT/$1 udc=${2:-} kind before node
  [ -n "$(cat "$g/UDC")" ] && return 0
  kind=$(_gadget_kind "$name") || return
  if [ -z "$udc" ]; then
    udc=$(_gadget_free_udc) || return
  elif ! _gadget_udc_free "$udc"; then
    echo "gadget_plug: $udc is taken" >&2
    return 1
  fi
  before=$(_gadget_nodes "$kind")
  echo "$udc" >"$g/UDC" || return
  echo "$udc" >"$BOX_OUT/$name.udc"
  wait_for 10 _gadget_new_node "$kind" "$before" || return
  node=$(_gadget_new_node "$kind" "$before")
  echo "$node" >"$BOX_OUT/$name.dev"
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

# gadget_host_device NAME: the sysfs path of the USB device the host sees
# for the plugged gadget: the one on the root port of the host controller
# wired to the gadget's UDC (dummy_udc.N: dummy_hcd.N).
gadget_host_device() {
  local udc dev
  udc=$(cat "$GADGET_ROOT/$1/UDC" 2>/dev/null)
  [ -n "$udc" ] || { echo "gadget_host_device: $1 is not plugged" >&2; return 1; }
  for dev in /sys/bus/platform/devices/dummy_hcd."${udc##*.}"/usb*/*-1; do
    [ -e "$dev/idVendor" ] && { readlink -f "$dev"; return 0; }
  done
  echo "gadget_host_device: the host has no device on $udc" >&2
  return 1
}

gadget_host_configure() {
  local dev
  dev=$(gadget_host_device "$1") || return
  echo 1 >"$dev/authorized"
}

# gadget_host_node NAME: the host's node of the gadget: the printer's usblp
# node (/dev/usb/lpN) or the drawer's /dev/hidrawN.
gadget_host_node() {
  local dev kind node
  dev=$(gadget_host_device "$1") || return
  kind=$(_gadget_kind "$1") || return
  case $kind in
    printer) node=$(compgen -G "$dev/*:1.0/usbmisc/lp*" | head -n1) ;;
    drawer) node=$(compgen -G "$dev/*:1.0/*/hidraw/hidraw*" | head -n1) ;;
  esac
  [ -n "$node" ] || { echo "gadget_host_node: no $kind node under $dev" >&2; return 1; }
  case $kind in
    printer) echo "/dev/usb/${node##*/}" ;;
    drawer) echo "/dev/${node##*/}" ;;
  esac
}

gadget_remove() {
  local g=$GADGET_ROOT/$1
  [ -d "$g" ] || return 0
  gadget_unplug "$1"
  rm -f "$g"/configs/c.1/*.usb0
  rmdir "$g"/configs/c.1/strings/0x409 "$g"/configs/c.1 "$g"/functions/* "$g"/strings/0x409 "$g"
}

# The helpers serving the gadgets, by gadget name.
declare -gA _gadget_pids=()

# gadget_printer_serve OUT [NAME]: starts tests/box/printer-gadget on the
# plugged printer NAME, everything the host prints appended to OUT; the
# printer is online while it runs. Its status bits are set with
# gadget_printer_status. Not under check: a process left running in check's
# output capture stalls it, and the pid would be lost with check's subshell.
gadget_printer_serve() {
  local name=${2:-printer}
  gadget_printer_start "$1" "$name"
  wait_for 30 test -e "$BOX_OUT/$name.ready"
}

# gadget_printer_start OUT [NAME]: the same without waiting for the gadget to
# open its device, which it does once the host has configured it.
gadget_printer_start() {
  local name=${2:-printer}
  _gadget_serve printer "$name" "$1" "$BOX_OUT/$name.status"
}

# _gadget_serve KIND NAME OUT CONTROL: starts tests/box/KIND-gadget on the
# gadget NAME's node in the background, OUT emptied first; it creates
# $BOX_OUT/NAME.ready once the device is open. Its log is
# $BOX_OUT/NAME-gadget.log.
_gadget_serve() {
  local kind=$1 name=$2 out=$3 control=$4 device
  device=$(cat "$BOX_OUT/$name.dev" 2>/dev/null) ||
    { echo "_gadget_serve: $name has not been plugged" >&2; return 1; }
  gadget_stop_serving "$name"
  : >"$out"
  rm -f "$BOX_OUT/$name.ready"
  python3 "$BOX_DIR/$kind-gadget" "$device" "$out" "$control" "$BOX_OUT/$name.ready" \
    >>"$BOX_OUT/$name-gadget.log" 2>&1 &
  _gadget_pids[$name]=$!
}

# gadget_printer_status BITS [NAME]: the status the printer reports (a
# number, e.g. 0x18 selected and no error; 0x38 adds paper empty); applied
# within 0.2 s.
gadget_printer_status() {
  echo "$1" >"$BOX_OUT/${2:-printer}.status"
}

# gadget_printer_realtime WORDS [NAME]: what the printer's answers to
# real-time status requests tell besides paper end: "cover-open",
# "near-end", or "".
gadget_printer_realtime() {
  local file=$BOX_OUT/${2:-printer}.realtime
  echo "$1" >"$file.new" && mv "$file.new" "$file"
}

# gadget_printer_hold on|off [NAME]: the printer stops taking data (the
# host's writes wait) or takes it again.
gadget_printer_hold() {
  local file=$BOX_OUT/${2:-printer}.hold
  if [ "$1" = on ]; then : >"$file"; else rm -f "$file"; fi
}

# gadget_drawer_serve LOG [NAME]: starts tests/box/drawer-gadget on the
# plugged drawer NAME, every report the host sends logged to LOG. The
# drawer's state is gadget_drawer_state's. Not under check either.
gadget_drawer_serve() {
  local name=${2:-drawer}
  [ -f "$BOX_OUT/$name.state" ] || echo 0 >"$BOX_OUT/$name.state"
  _gadget_serve drawer "$name" "$1" "$BOX_OUT/$name.state"
  wait_for 30 test -e "$BOX_OUT/$name.ready"
}

# gadget_drawer_state 0|1 [NAME]: closed or open.
gadget_drawer_state() {
  local file=$BOX_OUT/${2:-drawer}.state
  echo "$1" >"$file.new" && mv "$file.new" "$file"
}

gadget_stop_serving() {
  local name pid
  [ $# -gt 0 ] || set -- "${!_gadget_pids[@]}"
  for name in "$@"; do
    pid=${_gadget_pids[$name]:-}
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    unset "_gadget_pids[$name]"
  done
  return 0
}
