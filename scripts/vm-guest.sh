#!/bin/sh
# The checks of the vm stage inside the guest (scripts/test-vm.sh starts it as the guest's first
# process): systemd-udevd with the project's rule, then kelt-cli as a plugdev user against the
# emulated FTDI chips. Results go to /mnt/results (one PASS or FAIL line per check, END last);
# the outputs the host compares with its own go beside them. Ends by powering the guest off.
set -u
src=$KELT_VM_SRC
bin=$KELT_VM_BIN
serial1=${KELT_VM_SERIALS%% *}
serial2=${KELT_VM_SERIALS##* }
out=/mnt
results=$out/results
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
: >"$results"

pass() { echo "PASS $*" >>"$results"; }
fail() { echo "FAIL $*" >>"$results"; }
finish() {
    echo END >>"$results"
    sync
    /bin/busybox poweroff -f
}
trap finish EXIT

# A user who is not root, in plugdev only, as the rule's ssh case.
uid=4242
plugdev=$(awk -F: '$1 == "plugdev" {print $3}' /etc/group)
if [ -z "$plugdev" ]; then
    plugdev=46
    echo "plugdev:x:$plugdev:" >>/etc/group
fi
echo "kelt:x:$uid:$uid:Kelt:/tmp/home:/bin/sh" >>/etc/passwd
echo "kelt:x:$uid:" >>/etc/group
sed -i "s/^plugdev:\([^:]*\):\([^:]*\):\(.*\)$/plugdev:\1:\2:\3,kelt/; s/:,kelt$/:kelt/" /etc/group
mkdir -p /tmp/home /tmp/work
chown "$uid:$uid" /tmp/home /tmp/work
# Runs a command as the plugdev user in /tmp/work. A command put in the background with it is
# that process itself (setpriv and env exec it), so its $! is what a kill must reach.
as_user="setpriv --reuid=$uid --regid=$uid --groups=$plugdev env -i -C /tmp/work PATH=$PATH
    HOME=/tmp/home XDG_CONFIG_HOME=/tmp/home/config XDG_DATA_HOME=/tmp/home/data LANG=C.UTF-8"
as_user() {
    $as_user "$@"
}

# udevd with the rule installed as the README says for a build without the package.
install -m 644 "$src/d2xx/70-kelt-ftdi.rules" /etc/udev/rules.d/
/lib/systemd/systemd-udevd --daemon
udevadm trigger --action=add
udevadm settle --timeout=30

cli=$bin/kelt-cli
product="QEMU USB SERIAL"

# The sysfs folder of the chip whose serial is $1 (a USB device, not an interface).
chip_dir() {
    for dir in /sys/bus/usb/devices/*; do
        [ -e "$dir/serial" ] && [ "$(cat "$dir/serial")" = "$1" ] && echo "$dir" && return
    done
}
# The driver bound to the chip's interface, or "none".
interface_driver() {
    link=$(readlink "$1:1.0/driver" 2>/dev/null) && basename "$link" || echo none
}
driver_is() {  # driver_is DIR NAME: the chip's interface is bound to NAME
    [ "$(interface_driver "$1")" = "$2" ]
}
wait_for() {  # wait_for SECONDS COMMAND...: until COMMAND succeeds, by the clock (TCG is slow)
    until=$(($(date +%s) + $1))
    shift
    while ! "$@" 2>/dev/null; do
        [ "$(date +%s)" -lt "$until" ] || return 1
        sleep 0.2
    done
}
# Asks the host to unplug or plug an emulated chip, and waits until QEMU has done it.
request=0
host() {
    request=$((request + 1))
    echo "$1 $2" >"$out/request.$request"
    wait_for 30 test -e "$out/done.$request"
}

# ---- The chips as udev made them ------------------------------------------------------------
dir1=$(chip_dir "$serial1")
dir2=$(chip_dir "$serial2")
if [ -n "$dir1" ] && [ -n "$dir2" ]; then
    pass "two emulated chips on the bus ($(cat "$dir1/idVendor"):$(cat "$dir1/idProduct"), serials $serial1 and $serial2)"
else
    fail "the emulated chips are not on the bus: $(ls /sys/bus/usb/devices)"
    exit 1
fi
node1=/dev/bus/usb/$(printf %03d "$(cat "$dir1/busnum")")/$(printf %03d "$(cat "$dir1/devnum")")
mode=$(stat -c '%a %G' "$node1")
[ "$mode" = "660 plugdev" ] && pass "the udev rule gives $node1 mode 660, group plugdev" ||
    fail "$node1 has mode and group $mode, not 660 plugdev"
driver=$(interface_driver "$dir1")
[ "$driver" = ftdi_sio ] && pass "the kernel's ftdi_sio is bound at plug" ||
    fail "the chip's interface driver at plug is $driver, not ftdi_sio"

# ---- Listing ---------------------------------------------------------------------------------
as_user "$cli" ports >/tmp/ports.txt 2>&1
if [ "$(grep -c "$product" /tmp/ports.txt)" = 2 ]; then
    pass "kelt-cli ports lists both chips by their product string"
else
    fail "kelt-cli ports: $(cat /tmp/ports.txt)"
fi
grep -q "$product (serial $serial1)" /tmp/ports.txt &&
    grep -q "$product (serial $serial2)" /tmp/ports.txt &&
    pass "kelt-cli ports tells the two chips of one name apart by their serials" ||
    fail "kelt-cli ports without the serials: $(cat /tmp/ports.txt)"

# ---- The node through the chip ---------------------------------------------------------------
# Both ports have one name; the node behind each tells them apart: chip 1 is wired to node 1
# (serial 400217), chip 2 to node 2 (400218).
as_user "$cli" --port 1 info --json >/tmp/info1.json 2>&1
as_user "$cli" --port 2 info --json >/tmp/info2.json 2>&1
if grep -q '"serial": "400217"' /tmp/info1.json && grep -q '"serial": "400218"' /tmp/info2.json; then
    port="--port 1"
    other="--port 2"
elif grep -q '"serial": "400217"' /tmp/info2.json && grep -q '"serial": "400218"' /tmp/info1.json; then
    port="--port 2"
    other="--port 1"
else
    fail "info through the chips: $(cat /tmp/info1.json /tmp/info2.json)"
    exit 1
fi
pass "info through each chip, from the node wired to it"
as_user "$cli" $port readings --json >/tmp/readings.json 2>&1 &&
    pass "readings through the chip" || fail "readings: $(cat /tmp/readings.json)"
cp /tmp/readings.json "$out/readings.json"
as_user "$cli" $port label "Kelt VM" >/tmp/label-set.txt 2>&1 &&
    as_user "$cli" $port label >"$out/label.txt" 2>&1 && grep -q "Kelt VM" "$out/label.txt" &&
    pass "label set and read back through the chip" ||
    fail "label: $(cat /tmp/label-set.txt "$out/label.txt")"
date +%s >"$out/clock-set-at"
as_user "$cli" $port clock --set "2031-02-03 04:05:06" >/tmp/clock-set.txt 2>&1 &&
    as_user "$cli" $port clock >"$out/clock.txt" 2>&1 && grep -q "2031-02-03 04:0[56]" "$out/clock.txt" &&
    pass "clock set and read back through the chip" ||
    fail "clock: $(cat /tmp/clock-set.txt "$out/clock.txt")"

# An upload of a 200-record sample, timed for the benchmark line.
t0=$(date +%s%N)
if as_user "$cli" $port upload "$out/sample-2.4.0.FUD" >/tmp/upload.txt 2>&1; then
    t1=$(date +%s%N)
    echo "$(((t1 - t0) / 1000000))" >"$out/upload-ms"
    pass "upload of a 200-record sample through the chip in $(((t1 - t0) / 1000000)) ms"
else
    fail "upload: $(tail -n 5 /tmp/upload.txt)"
fi
as_user "$cli" $port info --json >"$out/info-after.json" 2>&1
grep -q '2\.4\.0' "$out/info-after.json" && pass "the node reports 2.4.0 after the upload" ||
    fail "after the upload: $(cat "$out/info-after.json")"
as_user "$cli" $other info --json >"$out/info-node2.json" 2>&1

echo "$(date +%s)" >"$out/guest-clock"

# ---- The chip under the D2XX layer -------------------------------------------------------------
# The probe opens each chip as the link library does, by serial (the first by description
# too), and reads the latency timer back from it.
as_user "$bin/d2xx_chip_probe" --reload >/tmp/probe.txt 2>&1
if grep -q "	$product	$serial1	by serial	latency 1 ms	purge 0	queue 0" /tmp/probe.txt &&
    grep -q "	$product	$serial2	by serial	latency 1 ms	purge 0	queue 0" /tmp/probe.txt &&
    grep -q "	by description	latency 1 ms	purge 0	queue 0" /tmp/probe.txt &&
    grep -q '^reload 0$' /tmp/probe.txt; then
    pass "each chip opens by serial (and by description), reads back a latency timer of 1 ms, purges; reset"
else
    fail "the chip probe: $(cat /tmp/probe.txt)"
fi
as_user env KELT_FTDI_LATENCY_MS=16 "$bin/d2xx_chip_probe" >/tmp/probe16.txt 2>&1
[ "$(grep -c "by serial	latency 16 ms" /tmp/probe16.txt)" = 2 ] &&
    pass "KELT_FTDI_LATENCY_MS=16 reaches the chip" || fail "latency 16: $(cat /tmp/probe16.txt)"
wait_for 10 driver_is "$dir1" ftdi_sio
wait_for 10 driver_is "$dir2" ftdi_sio

as_user "$cli" doctor >/tmp/doctor.txt 2>&1
grep -q "^OK *udev rule: /etc/udev/rules.d/70-kelt-ftdi.rules present" /tmp/doctor.txt &&
    grep -q "^OK *permission $node1: may be opened ($product)" /tmp/doctor.txt &&
    grep -q "^OK *latency $node1: Kelt sets 1 ms on opening; ftdi_sio holds [0-9]* ms now" /tmp/doctor.txt &&
    pass "doctor: the rule, the permission and the latency of the real chip" ||
    fail "doctor: $(cat /tmp/doctor.txt)"

# While Kelt holds the chip its interface is claimed through usbfs (libusb) instead of
# ftdi_sio; after Kelt closes ftdi_sio is back.
$as_user "$cli" $port readings --watch 1 >"$out/watch-readings.txt" 2>&1 &
holder=$!
wait_for 20 driver_is "$dir1" usbfs &&
    pass "ftdi_sio is detached while Kelt holds the chip" ||
    fail "while Kelt holds the chip its driver is $(interface_driver "$dir1")"
sleep 1.5
kill -TERM "$holder"
wait "$holder"
if wait_for 10 driver_is "$dir1" ftdi_sio; then
    tty=$(ls "$dir1:1.0" | grep '^ttyUSB' | head -n 1)
    stty -F "/dev/$tty" 115200 raw >/dev/null 2>&1 &&
        pass "after Kelt closes, ftdi_sio is bound again and /dev/$tty opens" ||
        fail "ftdi_sio is back but /dev/$tty does not open"
else
    holders=$(for fd in /proc/[0-9]*/fd/*; do
        [ "$(readlink "$fd")" = "$node1" ] && cat "${fd%/fd/*}/cmdline" | tr '\0' ' ' && echo
    done 2>/dev/null | sort -u | tr '\n' ';')
    fail "after Kelt closed the chip its driver is $(interface_driver "$dir1"); $node1 held by: ${holders:-nobody}"
fi

# ---- Unplugging and plugging in again through QEMU's monitor -----------------------------------
# Both chips attached, one product string: ports --watch and log --all follow chip 1 across its
# unplug and replug by its serial, and chip 2 (node 2) goes on untouched.
$as_user "$cli" ports --watch >"$out/ports-watch.txt" 2>&1 &
watcher=$!
$as_user "$cli" log --all --every 1 --db /tmp/work/log.db >"$out/log.txt" 2>&1 &
logger=$!
wait_for 30 grep -q "logging serial 400217" "$out/log.txt"
wait_for 30 grep -q "logging serial 400218" "$out/log.txt"
sleep 3
host unplug chip1
wait_for 20 grep -q "^gone .*$product.*$serial1" "$out/ports-watch.txt" &&
    pass "ports --watch: the unplugged chip is gone, by its serial" ||
    fail "ports --watch after the unplug: $(cat "$out/ports-watch.txt")"
sleep 4
host plug chip1
wait_for 20 grep -q "^appeared .*$product.*$serial1" "$out/ports-watch.txt" &&
    pass "ports --watch: the chip plugged in again appeared, by its serial" ||
    fail "ports --watch after the replug: $(cat "$out/ports-watch.txt")"
wait_for 30 grep -q "back" "$out/log.txt"
sleep 4
kill -TERM "$logger" "$watcher"
wait "$logger" "$watcher"
cp /tmp/work/log.db* "$out/"
grep -v "^present" "$out/ports-watch.txt" | grep -q "$serial2" &&
    fail "ports --watch reported the other chip of the name: $(cat "$out/ports-watch.txt")" ||
    pass "ports --watch: the other chip of the same product string untouched"
grep -q "unplugged" "$out/log.txt" && grep -q "back" "$out/log.txt" &&
    pass "log --all says the node was unplugged and is back" ||
    fail "log --all across the unplug: $(cat "$out/log.txt")"

echo "guest checks done" >/dev/console
