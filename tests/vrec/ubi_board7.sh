#!/bin/bash
# Board 7 (NAND with a slave board) with a UBI root and /var/runtime on
# ubi1_0: the probes, and the device programs the flash writer calls.
#   ubi_board7.sh VREC_PROBE
. "$(dirname "$0")/lib.sh"
PROBE=$1
W=$WORK

expect_eq "probes: UBI root, config on UBI" "yaffs2=-1 jffs2=-1 squashfs=-1 ubi=0 count=16" "$("$PROBE" probes)"
expect_eq "runtime mount" "ubi1_0 /var/runtime ubifs" "$(grep ' /var/runtime ' /proc/mounts | cut -d' ' -f1-3)"

head -c 16384 /dev/urandom >$W/img
run_applet $W/e6 update flash_eraseall /dev/mtd6
expect_eq "board 7 bad block skipped" "0|1" "$(cat $W/e6.rc)|$(grep -c -x 'Skipping bad block at 0x00020000' $W/e6.out)"

update flash_eraseall /dev/mtd4 >/dev/null
run_applet $W/nw /usr/sbin/nandwrite -p /dev/mtd4 -g 2048 -l 4096 -m $W/img
expect_eq "nandwrite page write" 0 "$(cat $W/nw.rc)"
same_bytes "nandwrite region read back" $W/img 2048 /dev/mtd4 0 4096
all_ff "nandwrite wrote no more" /dev/mtd4 4096 0x1f000

update flash_eraseall /dev/mtd1 >/dev/null
run_applet $W/mb /usr/sbin/nandwrite_mboot -g 4096 -l 6000 -m $W/img
expect_eq "boot-loader writer" 0 "$(cat $W/mb.rc)"
same_bytes "boot loader written into uboot" $W/img 4096 /dev/mtd1 0 6000

run_applet $W/lt loadtools $W/img ManuInfo
expect_eq "loadtools ManuInfo" 0 "$(cat $W/lt.rc)"
same_bytes "loadtools keeps what it loaded" $W/img 0 /run/vrec/loadtools/ManuInfo.txt 0 16384
run_applet $W/lt2 loadtools $W/img Other
expect_eq "loadtools refuses an unknown kind" 1 "$(cat $W/lt2.rc)"
run_applet $W/ft flash_tool w $W/img
expect_eq "flash_tool" 0 "$(cat $W/ft.rc)"
run_applet $W/ft2 flash_tool w $W/missing
expect_eq "flash_tool without the file" 1 "$(cat $W/ft2.rc)"

expect_eq "calls recorded" "nandwrite -p /dev/mtd4 -g 2048 -l 4096 -m $W/img
nandwrite_mboot -g 4096 -l 6000 -m $W/img
loadtools $W/img ManuInfo
loadtools $W/img Other
flash_tool w $W/img
flash_tool w $W/missing" "$(grep -v '^busybox' /run/vrec/calls.log)"

finish
