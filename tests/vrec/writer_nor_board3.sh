#!/bin/bash
# Board 3 (NOR with a slave board): the package writer puts regions into the
# whole chip at their absolute offsets, the config partition is only erased,
# the slave images follow their master kinds, the file writer targets the
# partition, and a write that keeps failing gives up after ten attempts.
#   writer_nor_board3.sh PROBE PKGTOOL
. "$(dirname "$0")/writer_lib.sh"
PROBE=$1 PKGTOOL=$2
W=$WORK

for f in kernel:1048576 skernel:200000 sprogram:300000; do
    head -c "${f#*:}" /dev/urandom >$W/${f%:*}
done
PKG=$W/Program.bin
"$PKGTOOL" build -o $PKG --inner V5.0.1.251220 --pub R1205P01 --compat VREC-NVR-B3 \
    --image 3=$W/kernel --at 3=0x10000 --flash 3=0x270000 \
    --image 12=$W/skernel --at 12=0x110000 --flash 12=0x1700000 \
    --image 13=$W/sprogram --at 13=0x150000 --flash 13=0x1a00000 >/dev/null

probe $W/k write-flash 3 /dev/mtd4 $PKG 0x10000 1048576 0x270000
expect_eq "kernel: result" "rc=0" "$(rc_of $W/k)"
expect_eq "kernel: flashcp into the whole chip" 1 \
    "$(grep -c -x "/tmp/busybox flashcp -g 65536 -l 1048576 -o 2555904 $PKG /dev/mtd0" $W/k.out)"
same_bytes "kernel read back from its partition" $W/kernel 0 /dev/mtd4 0 1048576
expect_eq "kernel: over" 1 "$(grep -c -x 'Write flash over.' $W/k.out)"

head -c 131072 /dev/urandom >$W/dirt
update flashcp $W/dirt /dev/mtd3 >/dev/null
probe $W/cfg write-flash 3 /dev/mtd3 $PKG 0 0 0
expect_eq "config: result" "rc=0" "$(rc_of $W/cfg)"
expect_eq "config: erased only" 1 "$(grep -c -x '/tmp/busybox flash_eraseall /dev/mtd3' $W/cfg.out)"
all_ff "config erased" /dev/mtd3 0 0x1d0000

probe $W/all slave 3 0xa3 $PKG
expect_eq "slaves: result" "rc=0" "$(rc_of $W/all)"
expect_eq "slaves: kernel and program into the chip" "/tmp/busybox flashcp -g 1114112 -l 200000 -o 24117248 $PKG /dev/mtd0
/tmp/busybox flashcp -g 1376256 -l 300000 -o 27262976 $PKG /dev/mtd0" "$(grep '^/tmp/busybox' $W/all.out)"
same_bytes "slave kernel read back" $W/skernel 0 /dev/mtd10 0 200000
same_bytes "slave program read back" $W/sprogram 0 /dev/mtd11 0 300000

head -c 70000 /dev/urandom >$W/img
probe $W/file write-file 3 /dev/mtd4 $W/img 0 70000 0
expect_eq "file writer: result" "rc=0" "$(rc_of $W/file)"
expect_eq "file writer: system flashcp into the partition" "busybox flashcp -g 0 -l 70000 -o 0 $W/img /dev/mtd4" \
    "$(grep flashcp /run/vrec/calls.log | tail -n 1)"
same_bytes "file writer read back" $W/img 0 /dev/mtd4 0 70000

# Past the end of the chip: every attempt fails.
probe $W/fail write-flash 3 /dev/mtd5 $PKG 0 131072 0x1ff0000
expect_eq "failing write: result" "rc=-1" "$(rc_of $W/fail)"
want=$(for i in 0 1 2 3 4 5 6 7 8 9; do echo "NOR flash write failed[$i] error [1]"; done; echo "NOR flash write final failed.")
expect_eq "failing write: ten numbered messages and the final one" "$want" "$(grep '^NOR flash write' $W/fail.out)"

finish
