#!/bin/bash
# Board 8 (NAND, bad blocks at mtd6+0x20000 and mtd5+0x3200000): the flash
# map and driver files, flash_eraseall skipping a bad block, flashcp on NAND
# pages, the /bin/busybox routing and the probes on a squashfs command line.
#   nand_board8.sh VREC_PROBE
. "$(dirname "$0")/lib.sh"
PROBE=$1
W=$WORK

# The recorder as the tool sees it.
expect_eq "fourteen MTD devices" 14 "$(grep -c '^mtd' /proc/mtd)"
expect_eq "whole chip" 'mtd0: 08000000 00020000 "chip"' "$(grep '^mtd0:' /proc/mtd)"
expect_eq "program partition" 'mtd5: 06140000 00020000 "program"' "$(grep '^mtd5:' /proc/mtd)"
expect_eq "environments" '"env" "backenv"' "$(awk '$1=="mtd2:"||$1=="mtd7:"{printf "%s%s", s, $4; s=" "}' /proc/mtd)"
expect_eq "board type" VREC-NVR-B8 "$(cat /proc/board_type)"
expect_eq "boot loader revision" UB58.230714 "$(cat /proc/uboot_rev)"
"$PROBE" nvram-set MAC_ADDRESS 02:00:00:00:00:01 && "$PROBE" nvram-set sync_mmap 1
expect_eq "nvram set through /dev/hal_nvram" \
    "DEVICE_SERIAL_NUMBER:VR8-000123456789
MAC_ADDRESS:02:00:00:00:00:01
BOARD_SERIAL_NUMBER:BS8-0042
sync_mmap:1" "$(cat /proc/nvram)"
expect_eq "unknown nvram request" "nvram request 0x1234: Inappropriate ioctl for device" "$("$PROBE" nvram-bad 2>&1)"

head -c $((256 * 1024 + 2048)) /dev/urandom >$W/img

# flash_eraseall over a bad block: skipped with its offset, never erased or shown.
update flashcp -o 0x40000 -l 0x20000 $W/img /dev/mtd6 >/dev/null
run_applet $W/e6 update flash_eraseall /dev/mtd6
expect_eq "eraseall with a bad block exits 0" 0 "$(cat $W/e6.rc)"
expect_eq "eraseall prints nothing on stderr" "" "$(cat $W/e6.err)"
expect_eq "skip message" 1 "$(grep -c -x 'Skipping bad block at 0x00020000' $W/e6.out)"
expect_eq "skip message follows the first progress line" 1 \
    "$(tr '\r' '\n' <$W/e6.out | grep -c -x 'Erasing 128 Kibyte @ 0 -  0% complete.update: ')"
expect_eq "no progress line for the bad block" 0 "$(tr '\r' '\n' <$W/e6.out | grep -c '@ 20000 ')"
expect_eq "progress ends at 100%" "Erasing 128 Kibyte @ 7e0000 - 100% complete." "$(last_progress $W/e6.out Erasing)"
expect_eq "eraseall ends with a newline" '\n' "$(tail -c 1 $W/e6.out | od -An -c | tr -d ' ')"
all_ff "written block erased again" /dev/mtd6 0x40000 0x20000
all_ff "partition erased but the bad block" /dev/mtd6 0 0x20000

# flashcp on NAND pages.
run_applet $W/c1 update flashcp $W/img /dev/mtd4
expect_eq "whole file exits 0" 0 "$(cat $W/c1.rc)"
expect_eq "whole file erases 3 blocks" "Erasing block: 3/3 (100%) " "$(last_progress $W/c1.out Erasing)"
expect_eq "write progress of the last chunk" "Writing kb: 256/258 (99%) " "$(last_progress $W/c1.out Writing)"
same_bytes "whole file read back" $W/img 0 /dev/mtd4 0 $((256 * 1024 + 2048))

run_applet $W/c2 update flashcp -g 0x800 -l 0x40000 -o 0x20000 $W/img /dev/mtd4
expect_eq "region exits 0" 0 "$(cat $W/c2.rc)"
expect_eq "a multiple of the erase size erases exactly its blocks" "Erasing block: 2/2 (100%) " \
    "$(last_progress $W/c2.out Erasing)"
same_bytes "region read back" $W/img 2048 /dev/mtd4 0x20000 0x40000
same_bytes "block before the region untouched" $W/img 0 /dev/mtd4 0 0x20000

run_applet $W/c3 update flashcp -o 0x100 $W/img /dev/mtd4
expect_eq "misaligned offset exits 1" 1 "$(cat $W/c3.rc)"
expect_eq "misaligned offset erase error" "update: erase error at 0x100 on /dev/mtd4 (error Invalid argument)" \
    "$(cat $W/c3.err)"

run_applet $W/c4 update flashcp -l 0x800 -o 0x20000 $W/img /dev/mtd6
expect_eq "erasing a bad block fails" "update: erase error at 0x20000 on /dev/mtd6 (error Input/output error)" \
    "$(cat $W/c4.err)"

run_applet $W/c5 update flashcp $W/img $W/img
expect_eq "regular file as device" "update: $W/img is not a MTD flash device" "$(cat $W/c5.err)"

run_applet $W/c6 /bin/busybox flashcp -l 0x800 $W/img /dev/mtd4
expect_eq "system busybox runs the applet" 0 "$(cat $W/c6.rc)"
expect_eq "system busybox call recorded" "busybox flashcp -l 0x800 $W/img /dev/mtd4" \
    "$(grep '^busybox flashcp' /run/vrec/calls.log)"

# Probes on the real kernel files.
expect_eq "probes: squashfs root, config not on UBI" "yaffs2=-1 jffs2=-1 squashfs=0 ubi=-1 count=14" \
    "$("$PROBE" probes)"
"$PROBE" kill-gc >$W/kill.out 2>/dev/null
expect_eq "one collector stop per device" 14 "$(grep -c '^kill cmd killall -9 jffs2_gcd_mtd' $W/kill.out)"
expect_eq "last collector stop" "kill cmd killall -9 jffs2_gcd_mtd13" "$(tail -n 1 $W/kill.out)"

finish
