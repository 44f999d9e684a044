#!/bin/bash
# Board 8: check-only runs of a package in a local directory, with the tool's
# own main flow, update thread and watch. A good package passes (for the boot
# loader too, whose environment a check-only run leaves alone); a corrupted
# body and a kernel entry pointing outside the package body are refused as
# corrupted packages; no run writes flash or reboots, and the package stays
# as it was.
#   check_board8.sh PKGTOOL
. "$(dirname "$0")/lib.sh"
PKGTOOL=$1
W=$WORK

mkdir -p /program $W/usb $W/img
printf 'PUB: R1203\nNEW: R1203\nINN: INNER-OLD\nBUILD: 2026-01-02 03:04:05\n' >/program/.version
# Eleven slots, a kernel and a program image of some size among them.
args=() others=()
for slot in 0 1 2 3 4 5 6 7 8 9 10; do
    case $slot in
    3) head -c $((2 * 1024 * 1024)) /dev/urandom >$W/img/$slot ;;
    4) head -c $((6 * 1024 * 1024)) /dev/urandom >$W/img/$slot ;;
    *) head -c $((1000 + 100 * slot)) /dev/urandom >$W/img/$slot ;;
    esac
    args+=(--image "$slot=$W/img/$slot")
    [[ $slot == 3 ]] || others+=(--image "$slot=$W/img/$slot")
done
"$PKGTOOL" build -o $W/usb/Program.bin --inner INNER-NEW --pub R1205 --slots 11 --compat VREC-NVR-B8 "${args[@]}"
cp $W/usb/Program.bin $W/package

# What a run must leave alone: every partition but the whole chip.
partition_sums() { awk -F: '/^mtd/ && $1 != "mtd0" { print $1 }' /proc/mtd | while read -r d; do md5sum /dev/$d; done; }
partition_sums >$W/sums.before

run_applet $W/good update -local $W/usb all -check
expect_eq "good package: exit 0" 0 "$(cat $W/good.rc)"
expect_eq "good package: no failure reported" "" "$(grep -e '^err:' -e '^load or update failed' $W/good.out)"
expect_eq "good package: the watch ran" 1 "$(grep -c -x 'Begin to start watch!' $W/good.out)"
same_bytes "good package: left as it was" $W/package 0 $W/usb/Program.bin 0 "$(stat -c %s $W/package)"

# A check-only boot-loader run: the environment rewrite is a flash write too,
# so both copies stay as they are (the partition sums below, byte for byte).
run_applet $W/uboot update -local $W/usb u-boot -check
expect_eq "u-boot check: exit 0" 0 "$(cat $W/uboot.rc)"
expect_eq "u-boot check: the environment left alone" 1 \
    "$(grep -c -x 'check-only run: the boot-loader environment is left as it is' $W/uboot.err)"
expect_eq "u-boot check: no environment step" "" "$(grep -e 'envcrc' -e 'update back env' $W/uboot.out)"

corrupt $W/usb/Program.bin
cp $W/usb/Program.bin $W/corrupted
size=$(stat -c %s $W/corrupted)
run_applet $W/bad update -local $W/usb all -check
expect_eq "corrupted body: exit status of -4" 252 "$(cat $W/bad.rc)"
expect_eq "corrupted body: refused in order" "update check crc failed.|err:-4!|load or update failed!err:-4" \
    "$(grep -x -e 'update check crc failed.' -e 'err:-4!' -e 'load or update failed!err:-4' $W/bad.out | paste -sd '|')"
same_bytes "corrupted body: left as it was" $W/corrupted 0 $W/usb/Program.bin 0 "$size"

# A head that points the kernel past the end of the file, or over the head
# itself: the body CRC cannot see it, the table check refuses it.
ksize=$(stat -c %s $W/img/3)
for c in "past-end:$ksize,$((256 << 20))" "over-head:$ksize,0"; do
    name=${c%%:*}
    "$PKGTOOL" build -o $W/usb/Program.bin --inner INNER-NEW --pub R1205 --slots 11 --compat VREC-NVR-B8 \
        "${others[@]}" --entry "3=${c#*:}" >/dev/null
    run_applet $W/$name update -local $W/usb all -check
    expect_eq "kernel $name: exit status of -4" 252 "$(cat $W/$name.rc)"
    expect_eq "kernel $name: the entry named" 1 "$(grep -c '^update check table failed: sub image 3 (' $W/$name.err)"
done

expect_eq "no partition written" "$(cat $W/sums.before)" "$(partition_sums)"
expect_eq "no reboot requested" "" "$(cat /run/vrec/sigterm.log 2>/dev/null)"
expect_eq "no device program called" "" "$(grep -v '^busybox' /run/vrec/calls.log)"

finish
