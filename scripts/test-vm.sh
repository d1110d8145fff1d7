#!/usr/bin/env bash
# The vm stage: Kelt on a real Linux kernel with QEMU's emulated FTDI chips wired to simulated
# nodes. Usage: scripts/test-vm.sh [BUILD]   (BUILD: the build folder whose bin/ is tested,
# build-release by default).
#
# Debian's kernel boots under QEMU (KVM when a test boot runs on it, else TCG) from an initramfs
# of busybox and the few modules the guest needs; the host's file system is its root, shared
# read-only over 9p under a tmpfs overlay. vorn-nodesim runs here, and each node's virtual device
# socket backs one emulated FT232 (`-device usb-serial`, 0403:6001, serial set per chip).
# scripts/vm-guest.sh runs the checks inside the guest, as a plugdev user, with systemd-udevd
# and the project's udev rule; the host unplugs and plugs chips through QEMU's monitor (QMP) when
# the guest asks, and afterwards checks over the virtual devices that the nodes answer the same.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=$(realpath "${1:-build-release}")
bin=$build/bin
for program in kelt-cli vorn-nodesim libVORNDI32.so; do
    if [ ! -e "$bin/$program" ]; then
        echo "test-vm: $bin/$program is missing (build it first: make test, or cmake --build)" >&2
        exit 2
    fi
done
# The guest's probe of the chips through the D2XX layer, built in the same folder.
cmake --build "$build" --target d2xx_chip_probe >/dev/null
started=$(date +%s)
vmdir=$build/vm
mkdir -p "$vmdir"

# ---- Debian's kernel, unpacked into the build folder once ----------------------------------
kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        awk '/Depends: linux-image-[0-9]/ {print $2; exit}'
}
package=$(kernel_package)
if [ -z "$package" ]; then
    apt-get update -qq
    package=$(kernel_package)
fi
version=${package#linux-image-}
kroot=$vmdir/kernel-$version
if [ ! -e "$kroot/boot/vmlinuz-$version" ]; then
    echo "test-vm: fetching $package"
    rm -rf "$vmdir"/kernel-* "$vmdir"/*.deb
    (cd "$vmdir" && apt-get download -q "$package" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
    dpkg-deb -x "$vmdir/$package"_*.deb "$kroot"
    rm -f "$vmdir/$package"_*.deb
fi

# ---- The initramfs: busybox, the modules and their dependencies, /init ---------------------
modules=(xhci-pci ftdi_sio 9pnet_virtio 9p overlay virtio_pci)
initramfs=$vmdir/initramfs-$version.cpio.gz
if [ ! -e "$initramfs" ] || [ "$0" -nt "$initramfs" ]; then
    tree=$(mktemp -d)
    mkdir -p "$tree"/{bin,dev,proc,sys,host,rw,newroot,lib/modules}
    cp /bin/busybox "$tree/bin/busybox"
    moddir=$kroot/lib/modules/$version
    declare -A seen=()
    order=()
    # Dependencies first, from each module's own .modinfo (the package has no modules.dep:
    # depmod makes it when the package is installed).
    add_module() {
        local pattern=${1//[-_]/[-_]} path dep
        path=$(find "$moddir/kernel" -name "$pattern.ko" | head -n 1)
        if [ -z "$path" ]; then
            echo "test-vm: module $1 not in $package" >&2
            exit 1
        fi
        [ -n "${seen[$path]:-}" ] && return
        seen[$path]=1
        for dep in $(objcopy -O binary --only-section=.modinfo "$path" /dev/stdout |
                     tr '\0' '\n' | sed -n 's/^depends=//p' | tr ',' ' '); do
            add_module "$dep"
        done
        order+=("$path")
    }
    for module in "${modules[@]}"; do
        add_module "$module"
    done
    for path in "${order[@]}"; do
        cp "$path" "$tree/lib/modules/"
        basename "$path" >>"$tree/modules"
    done
    cat >"$tree/init" <<'EOF'
#!/bin/busybox sh
# The guest's first process: loads the modules, mounts the host's root read-only with a tmpfs
# overlay on it and the results folder, and hands over to the guest script there.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for module in $(cat /modules); do
    insmod /lib/modules/$module || echo "init: $module not loaded"
done
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144,cache=loose hostroot /host
mount -t tmpfs -o size=256m rw /rw
mkdir -p /rw/upper /rw/work
mount -t overlay -o lowerdir=/host,upperdir=/rw/upper,workdir=/rw/work overlay /newroot
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 out /newroot/mnt
for fs in proc sys dev; do
    mount --move /$fs /newroot/$fs
done
exec switch_root /newroot /bin/sh /mnt/start
EOF
    chmod +x "$tree/init"
    (cd "$tree" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1) >"$initramfs.tmp"
    mv "$initramfs.tmp" "$initramfs"
    rm -rf "$tree"
fi

# ---- The nodes, the chips and the guest ----------------------------------------------------
work=$(mktemp -d /tmp/kelt-vm.XXXXXX)
qemu_pid=""
sim_pid=""
cleanup() {
    [ -n "$qemu_pid" ] && kill "$qemu_pid" 2>/dev/null
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
    wait 2>/dev/null
    if [ -n "${KELT_VM_KEEP:-}" ]; then
        echo "test-vm: kept $work"
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM  # so that a stop also ends QEMU and the simulator
out=$work/out
mkdir -p "$out"
chmod 0777 "$out"

"$bin/vorn-nodesim" --nodes 2 --no-udp --usb "$work/rig" >"$work/nodesim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
    [ -S "$work/rig/node2.sock" ] && break
    sleep 0.1
done
"$bin/vorn-nodesim" --write-firmware "$out/sample-2.4.0.FUD" --firmware-version 2.4.0 \
    --records 200 >/dev/null

# Two chips with the same product string ("QEMU USB SERIAL"), told apart by their serials.
chip_args() {  # chip_args ID SERIAL CHARDEV: the -device value of one emulated chip
    echo "usb-serial,bus=xhci.0,id=$1,serial=$2,chardev=$3"
}
serials=(KELTVM01 KELTVM02)

# What the guest reads from /mnt/start: where everything is, then the guest script.
cat >"$out/start" <<EOF
export KELT_VM_SRC='$src' KELT_VM_BIN='$bin' KELT_VM_SERIALS='${serials[*]}'
exec /bin/sh ${KELT_VM_TRACE:+-x} '$src/scripts/vm-guest.sh'
EOF

# KVM when it really runs a guest: /dev/kvm can be there and open, yet (nested in a container)
# never run one. The kernel alone, without a root, prints its banner and panics within seconds.
accel=${KELT_VM_ACCEL:-}
if [ -z "$accel" ]; then
    accel=tcg
    if (: <>/dev/kvm) 2>/dev/null; then
        timeout 10 qemu-system-x86_64 -accel kvm -cpu host -m 256 -nodefaults -no-reboot \
            -display none -serial stdio -kernel "$kroot/boot/vmlinuz-$version" \
            -append "console=ttyS0 panic=-1" >"$work/kvm-probe.log" 2>&1 || true
    fi
    if grep -q 'Linux version' "$work/kvm-probe.log" 2>/dev/null; then
        accel=kvm
    fi
fi
cpu=max
[ "$accel" = kvm ] && cpu=host
mkfifo "$work/monitor.in" "$work/monitor.out"
qemu-system-x86_64 -accel "$accel" -cpu "$cpu" -m 1024 -smp 2 -nodefaults -no-reboot -display none \
    -kernel "$kroot/boot/vmlinuz-$version" -initrd "$initramfs" \
    -append "console=ttyS0 panic=-1 loglevel=4" \
    -serial "file:$work/console.log" \
    -chardev "pipe,id=monitor,path=$work/monitor" -mon chardev=monitor,mode=control \
    -device qemu-xhci,id=xhci \
    -chardev "socket,id=node1,path=$work/rig/node1.sock,reconnect=1" \
    -chardev "socket,id=node2,path=$work/rig/node2.sock,reconnect=1" \
    -device "$(chip_args chip1 "${serials[0]}" node1)" \
    -device "$(chip_args chip2 "${serials[1]}" node2)" \
    -fsdev "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap" \
    -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
    -fsdev "local,id=out,path=$out,security_model=none" \
    -device virtio-9p-pci,fsdev=out,mount_tag=out \
    >"$work/qemu.log" 2>&1 &
qemu_pid=$!
exec 3>"$work/monitor.in"
cat "$work/monitor.out" >"$work/monitor.log" &
echo '{"execute": "qmp_capabilities"}' >&3

# The guest asks for an unplug or a plug by writing request.N ("unplug chip1", "plug chip1");
# each is carried out through QMP and answered with done.N.
next=1
deadline=$((started + 330))
while kill -0 "$qemu_pid" 2>/dev/null; do
    if [ -e "$out/request.$next" ]; then
        read -r action chip <"$out/request.$next"
        index=${chip#chip}
        case $action in
            unplug) echo "{\"execute\": \"device_del\", \"arguments\": {\"id\": \"$chip\"}}" >&3 ;;
            plug) echo "{\"execute\": \"device_add\", \"arguments\": {\"driver\": \"usb-serial\",
                  \"bus\": \"xhci.0\", \"id\": \"$chip\", \"serial\": \"${serials[$((index - 1))]}\",
                  \"chardev\": \"node$index\"}}" >&3 ;;
        esac
        sleep 0.5
        touch "$out/done.$next"
        next=$((next + 1))
    elif (($(date +%s) > deadline)); then
        echo "test-vm: the guest did not finish in time" >&2
        kill "$qemu_pid"
        break
    else
        sleep 0.2
    fi
done
wait "$qemu_pid" || true
qemu_pid=""
exec 3>&-
booted=$(date +%s)

failed=0
if [ ! -e "$out/results" ]; then
    echo "test-vm: the guest wrote no results; its console:" >&2
    tail -n 40 "$work/console.log" >&2
    cat "$work/qemu.log" >&2
    exit 1
fi

# ---- The same nodes over their virtual devices ---------------------------------------------
# The guest's answers through the chips must match what the nodes answer here directly.
export KELT_VIRTUAL_FTDI="Node 1=$work/rig/node1.sock;Node 2=$work/rig/node2.sock"
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data HOME=$work
# host_check NAME GUEST-FILE DROP COMMAND...: COMMAND's output equals the guest's but for the
# lines that match the pattern DROP: the port's name ("USB 1 (QEMU USB SERIAL)" there, "USB 1
# (Node 1)" here) and values that change from one moment to the next.
host_check() {
    local name=$1 file=$2 drop=$3
    shift 3
    if [ ! -e "$out/$file" ]; then
        echo "FAIL $name: the guest wrote no $file" >>"$out/results"
    elif "$@" >"$work/$file.host" 2>&1 && sed -i -E "/$drop/d" "$out/$file" "$work/$file.host" &&
        cmp -s "$out/$file" "$work/$file.host"; then
        echo "PASS $name" >>"$out/results"
    else
        echo "FAIL $name: through the chip / over the virtual device:" >>"$out/results"
        diff "$out/$file" "$work/$file.host" | sed 's/^/    /' >>"$out/results" || true
    fi
}
cli=("$bin/kelt-cli" --name "Node 1")
host_check "info over the virtual device as through the chip" info-after.json '"node":' \
    "${cli[@]}" info --json
host_check "label over the virtual device as through the chip" label.txt '^$' "${cli[@]}" label
host_check "readings over the virtual device as through the chip (names, units)" \
    readings.json '"(text|value|time)":' "${cli[@]}" readings --json
host_check "node 2 untouched by what was done to node 1" info-node2.json '"node":' \
    "$bin/kelt-cli" --name "Node 2" info --json
# The clock the guest set runs on in the node: here it reads the time set plus what has passed.
set_at=$(cat "$out/clock-set-at" 2>/dev/null || echo 0)
if clock=$("${cli[@]}" clock 2>&1) &&
    ran=$(($(date -u -d "$clock" +%s) - $(date -u -d "2031-02-03 04:05:06" +%s))) &&
    passed=$(($(date +%s) - set_at)) && ((ran >= 0 && ran <= passed + 5)); then
    echo "PASS clock over the virtual device as set through the chip" >>"$out/results"
else
    echo "FAIL clock over the virtual device: $clock, set $((${passed:-0})) s before" >>"$out/results"
fi

# The log across the unplug: node 1's samples have a gap the length of the unplug, its events
# say unplugged then back, and it was sampled again after it came back; node 2, behind the other
# chip of the same name, logged on without an event or such a gap.
sql() { sqlite3 -batch -noheader "$out/log.db" "$1" 2>&1; }
log_check() {  # log_check NAME EXPECTED QUERY
    local got
    if [ ! -e "$out/log.db" ]; then
        echo "FAIL $1: the guest wrote no log" >>"$out/results"
    elif got=$(sql "$3") && [ "$got" = "$2" ]; then
        echo "PASS $1" >>"$out/results"
    else
        echo "FAIL $1: $got, not $2" >>"$out/results"
    fi
}
gap() {  # gap SERIAL: the longest time between two samples of that node, in ms
    echo "(SELECT max(t - prev) FROM (SELECT t, lag(t) OVER (ORDER BY t) AS prev FROM samples
     WHERE node = (SELECT id FROM nodes WHERE serial = '$1')))"
}
events() {  # events SERIAL: that node's events in order
    echo "(SELECT group_concat(kind) FROM (SELECT kind FROM events e JOIN nodes n ON n.id = e.node
     WHERE n.serial = '$1' ORDER BY e.t, e.id))"
}
log_check "log --all: two nodes behind two chips of one product string" 2 \
    "SELECT count(*) FROM nodes"
log_check "log --all: node 1's events across the unplug" "unplugged,back" "SELECT $(events 400217)"
log_check "log --all: node 1's samples have the unplug's gap, and go on after it" 1 \
    "SELECT $(gap 400217) >= 5000 AND (SELECT max(s.t) FROM samples s JOIN nodes n
     ON n.id = s.node WHERE n.serial = '400217') > (SELECT max(t) FROM events)"
log_check "log --all: node 2 logged on without an event or the unplug's gap" 1 \
    "SELECT $(events 400218) IS NULL AND $(gap 400218) < 4000"
echo "test-vm: longest gaps between samples: node 1 $(sql "SELECT $(gap 400217)") ms," \
    "node 2 $(sql "SELECT $(gap 400218)") ms"

# The benchmark line: the same 200-record upload over the virtual device, here.
t0=$(date +%s%N)
"${cli[@]}" upload "$out/sample-2.4.0.FUD" >"$work/upload-host.txt" 2>&1 || true
host_ms=$((($(date +%s%N) - t0) / 1000000))
guest_ms=$(cat "$out/upload-ms" 2>/dev/null || echo 0)

cat "$out/results"
if ((guest_ms > 0 && host_ms > 0)); then
    echo "test-vm: upload of 201 records (header and 200): through the emulated chip $guest_ms ms" \
        "($((201000 / guest_ms)) records/s), over the virtual device $host_ms ms" \
        "($((201000 / host_ms)) records/s)"
fi
if grep -q '^FAIL' "$out/results" || ! grep -q '^END' "$out/results"; then
    failed=1
    echo "--- the guest's console (last lines)"
    tail -n 30 "$work/console.log"
fi
echo "test-vm: accelerator $accel, kernel $version, guest $((booted - started)) s, whole stage $(($(date +%s) - started)) s"
if ((failed)); then
    echo "test-vm: FAILED" >&2
    exit 1
fi
echo "test-vm: all checks passed"
