#!/bin/bash
# Board 7 (NAND with a slave board) on a UBI root with /var/runtime on ubi1_0:
# the writers' UBI branches (config left to /var/runtime, the boot-loader
# writer) and the slave images written with their master kinds, read back.
#   writer_board7.sh PROBE PKGTOOL
. "$(dirname "$0")/writer_lib.sh"
PROBE=$1 PKGTOOL=$2
W=$WORK

dirty() {
    head -c "$2" /dev/urandom >"$3"
    update flash_eraseall "$1" >/dev/null
    /usr/sbin/nandwrite -p "$1" "$3" >/dev/null 2>&1
}

for f in uboot:131072 kernel:1048576 skernel:1048576 sprogram:524288 suboot:65536; do
    head -c "${f#*:}" /dev/urandom >$W/${f%:*}
done
PKG=$W/Program.bin
"$PKGTOOL" build -o $PKG --inner V5.0.1.251220 --pub R1205P01 --compat VREC-NVR-B7 \
    --image 0=$W/uboot --at 0=0x10000 --image 3=$W/kernel --at 3=0x40000 \
    --image 11=$W/suboot --at 11=0x140000 --image 12=$W/skernel --at 12=0x180000 \
    --image 13=$W/sprogram --at 13=0x280000 >/dev/null

# Config on UBI: /var/runtime is emptied and its UBI partition is not erased.
echo keep >/var/runtime/x
mark
probe $W/cfg write-flash 7 /dev/mtd3 $PKG 0 0 0
expect_eq "config: result" "rc=0" "$(rc_of $W/cfg)"
expect_eq "config: /var/runtime emptied" "" "$(ls -A /var/runtime)"
expect_eq "config: no erase, no write" "" "$(calls)"
expect_eq "config: still mounted" 1 "$(grep -c 'ubi1_0 /var/runtime' /proc/mounts)"
expect_eq "config: messages" "Begin write flash, mtd:/dev/mtd3
rm -rf /var/runtime/*." "$(head -n -1 $W/cfg.out)"

# Boot loader on a UBI root: the boot-loader writer, which finds its partition.
dirty /dev/mtd1 262144 $W/dirt
mark
probe $W/ub write-flash 7 /dev/mtd1 $PKG 0x10000 131072 0
expect_eq "boot loader: result" "rc=0" "$(rc_of $W/ub)"
expect_eq "boot loader: writer" "nandwrite_mboot -g 65536 -l 131072 -m $PKG" "$(calls)"
expect_eq "boot loader: marker" 1 "$(grep -c -x MTD_BOOTLOAD $W/ub.out)"
same_bytes "boot loader read back" $W/uboot 0 /dev/mtd1 0 131072
all_ff "boot loader: the rest erased" /dev/mtd1 131072 131072

# Kernel on a UBI root: a page write.
mark
probe $W/k write-flash 7 /dev/mtd4 $PKG 0x40000 1048576 0
expect_eq "kernel: page write" "nandwrite -p /dev/mtd4 -g 262144 -l 1048576 -m $PKG" "$(calls)"
same_bytes "kernel read back" $W/kernel 0 /dev/mtd4 0 1048576

# Slave images: an "all" run writes the slave kernel and program, not the boot loader.
dirty /dev/mtd9 65536 $W/dirt9
dirty /dev/mtd10 131072 $W/dirt10
mark
probe $W/all slave 7 0xa3 $PKG
expect_eq "all: result" "rc=0" "$(rc_of $W/all)"
expect_eq "all: slave kernel and program" "nandwrite -p /dev/mtd10 -g 1572864 -l 1048576 -m $PKG
nandwrite -p /dev/mtd11 -g 2621440 -l 524288 -m $PKG" "$(calls | grep nandwrite)"
expect_eq "all: messages" "update slave uImage......
update slave program......" "$(grep '^update slave' $W/all.out)"
same_bytes "slave kernel read back" $W/skernel 0 /dev/mtd10 0 1048576
same_bytes "slave program read back" $W/sprogram 0 /dev/mtd11 0 524288
same_bytes "slave boot loader untouched" $W/dirt9 0 /dev/mtd9 0 65536
expect_eq "all: progress" 95 "$(cat /tmp/update_rate.log)"
expect_eq "all: entry logged" 1 \
    "$(grep -c 'read FileName:skernel, FileLength:1048576, FileOffset: 1572864, FlashOffset:0' $W/all.log)"

# The slave kernel alone; the boot loader and its slave kind together write it once.
mark
probe $W/sk slave 7 0x200 $PKG
expect_eq "slave kernel alone" "nandwrite -p /dev/mtd10 -g 1572864 -l 1048576 -m $PKG" "$(calls | grep nandwrite)"
mark
probe $W/su slave 7 0x104 $PKG
expect_eq "slave boot loader once" "nandwrite -p /dev/mtd9 -g 1310720 -l 65536 -m $PKG" "$(calls | grep nandwrite)"
expect_eq "slave boot loader message" 1 "$(grep -c -x 'loading slave u-boot.bin....' $W/su.out)"
same_bytes "slave boot loader read back" $W/suboot 0 /dev/mtd9 0 65536

finish
