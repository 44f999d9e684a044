#!/bin/bash
# Board 3 (NOR, mtdram, 64 KiB blocks) booted with a jffs2 command line:
# flashcp lengths and regions, misaligned offsets, short sources,
# flash_eraseall of the whole chip, and the probes with a live jffs2
# garbage collector.
#   nor_board3.sh VREC_PROBE
. "$(dirname "$0")/lib.sh"
PROBE=$1
W=$WORK

expect_eq "fifteen MTD devices" 15 "$(grep -c '^mtd' /proc/mtd)"
expect_eq "whole chip" 'mtd0: 02000000 00010000 "chip"' "$(grep '^mtd0:' /proc/mtd)"
expect_eq "slave program partition" 'mtd11: 00600000 00010000 "program_slave"' "$(grep '^mtd11:' /proc/mtd)"

head -c 200000 /dev/urandom >$W/img
head -c 196608 /dev/urandom >$W/img3

# Lengths: the whole file (no -l), 1, 8193, a multiple of the erase size.
run_applet $W/whole update flashcp $W/img /dev/mtd4
expect_eq "whole file exits 0" 0 "$(cat $W/whole.rc)"
expect_eq "whole file erases 4 blocks" "Erasing block: 4/4 (100%) " "$(last_progress $W/whole.out Erasing)"
same_bytes "whole file read back" $W/img 0 /dev/mtd4 0 200000
expect_eq "verify pass shown" "Verifying kb: 192/195 (98%) " "$(last_progress $W/whole.out Verifying)"

run_applet $W/one update flashcp -g 5 -l 1 -o 0x10000 $W/img /dev/mtd4
expect_eq "length 1 exits 0" 0 "$(cat $W/one.rc)"
expect_eq "length 1 erases one block" "Erasing block: 1/1 (100%) " "$(last_progress $W/one.out Erasing)"
expect_eq "length 1 shows 0 of 0 kb" "Writing kb: 0/0 (0%) " "$(last_progress $W/one.out Writing)"
same_bytes "length 1 read back" $W/img 5 /dev/mtd4 0x10000 1
all_ff "rest of the block erased" /dev/mtd4 0x10001 0xffff

run_applet $W/odd update flashcp -g 0x10 -l 8193 -o 0x20000 $W/img /dev/mtd4
expect_eq "length 8193 exits 0" 0 "$(cat $W/odd.rc)"
expect_eq "length 8193 writes two chunks" "Writing kb: 0/8 (0%) |Writing kb: 8/8 (100%) " \
    "$(tr '\r' '\n' <$W/odd.out | grep '^Writing' | paste -sd '|')"
same_bytes "length 8193 read back" $W/img 16 /dev/mtd4 0x20000 8193

update flashcp $W/img3 /dev/mtd5 >/dev/null
run_applet $W/two update flashcp -l 0x20000 -o 0x100 -o 0 $W/img /dev/mtd5
expect_eq "erase-size multiple exits 0 (the last -o counts)" 0 "$(cat $W/two.rc)"
expect_eq "erase-size multiple erases exactly 2 blocks" "Erasing block: 2/2 (100%) " \
    "$(last_progress $W/two.out Erasing)"
same_bytes "erase-size multiple read back" $W/img 0 /dev/mtd5 0 0x20000
same_bytes "third block untouched" $W/img3 0x20000 /dev/mtd5 0x20000 0x10000

# Failures.
run_applet $W/mis update flashcp -l 16 -o 8 $W/img /dev/mtd4
expect_eq "misaligned offset" "1|update: erase error at 0x8 on /dev/mtd4 (error Invalid argument)" \
    "$(cat $W/mis.rc)|$(cat $W/mis.err)"
run_applet $W/short update flashcp -g 199990 -l 100 -o 0x30000 $W/img /dev/mtd4
expect_eq "short source fails after the erase" "1|update: short read" "$(cat $W/short.rc)|$(cat $W/short.err)"
all_ff "short source leaves the block erased" /dev/mtd4 0x30000 0x10000
run_applet $W/usage update flashcp -v $W/img /dev/mtd4
expect_eq "-v is no option" "1|Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset" \
    "$(cat $W/usage.rc)|$(cat $W/usage.err)"

# A region that runs past its device is refused before anything is erased:
# on this board the writer's device is the whole chip, and a wrong length
# would erase every partition behind the target.
sum_before=$(md5sum </dev/mtd0)
run_applet $W/wrap update flashcp -l 0xFFFFFFFF -o 0x570000 $W/img /dev/mtd0
expect_eq "length 0xFFFFFFFF refused" \
    "1|update: region 0x570000+0xffffffff exceeds /dev/mtd0 (size 0x2000000)|0" \
    "$(cat $W/wrap.rc)|$(cat $W/wrap.err)|$(grep -c Erasing $W/wrap.out)"
run_applet $W/over update flashcp -l 0x10001 -o 0x2f0000 $W/img /dev/mtd4
expect_eq "one byte past a partition refused" \
    "1|update: region 0x2f0000+0x10001 exceeds /dev/mtd4 (size 0x300000)" "$(cat $W/over.rc)|$(cat $W/over.err)"
expect_eq "chip contents unchanged" "$sum_before" "$(md5sum </dev/mtd0)"
run_applet $W/edge update flashcp -l 0x10000 -o 0x2f0000 $W/img /dev/mtd4
expect_eq "a region ending at the device end is written" "0|" "$(cat $W/edge.rc)|$(cat $W/edge.err)"
same_bytes "last block read back" $W/img 0 /dev/mtd4 0x2f0000 0x10000

# flash_eraseall of the whole chip: mtdram reports no bad blocks, so every
# block is erased.
run_applet $W/chip update flash_eraseall /dev/mtd0
expect_eq "whole chip erase exits 0" "0|" "$(cat $W/chip.rc)|$(cat $W/chip.err)"
expect_eq "no block skipped" 0 "$(grep -c Skipping $W/chip.out)"
expect_eq "whole chip progress" "Erasing 64 Kibyte @ 2000000 - 100% complete." "$(last_progress $W/chip.out Erasing)"
all_ff "whole chip reads erased" /dev/mtd0 0 0x2000000

# The environment partitions are 64 KiB, smaller than either environment
# size, so no copy can pass a checksum at either: the rewrite is refused and
# both copies stay exactly as they were.
for d in mtd2 mtd7; do random_env $W/$d 65536 65536 && dd if=$W/$d of=/dev/$d bs=64K 2>/dev/null; done
for pub in R1222P15 R1222P14; do
    expect_eq "environment rewrite for $pub on small partitions" \
        "Env and BakEnv both fail their checksum at 0x20000 and 0x80000 bytes: no intact environment to keep, nothing rewritten|rc=-1" \
        "$("$PROBE" env-rewrite $pub 2>&1 | paste -sd '|')"
    for d in mtd2 mtd7; do same_bytes "$d as before after $pub" $W/$d 0 /dev/$d 0 65536; done
done

# Probes, and the stop of a real jffs2 garbage collector.
expect_eq "probes: jffs2 root" "yaffs2=-1 jffs2=0 squashfs=-1 ubi=-1 count=15" "$("$PROBE" probes)"
mkdir -p /mnt/jffs2
if mount -t jffs2 /dev/mtdblock5 /mnt/jffs2; then
    for i in 1 2 3 4 5 6 7 8 9 10; do pidof jffs2_gcd_mtd5 >/dev/null && break; sleep 0.2; done
    expect_eq "collector running" yes "$(pidof jffs2_gcd_mtd5 >/dev/null && echo yes)"
    "$PROBE" kill-gc >$W/kill.out 2>/dev/null
    expect_eq "collector stop command" "kill cmd killall -9 jffs2_gcd_mtd5" "$(grep 'mtd5$' $W/kill.out)"
    for i in 1 2 3 4 5 6 7 8 9 10; do pidof jffs2_gcd_mtd5 >/dev/null || break; sleep 0.2; done
    expect_eq "collector stopped" no "$(pidof jffs2_gcd_mtd5 >/dev/null && echo yes || echo no)"
    expect_eq "one stop per device" 15 "$(grep -c '^kill cmd' $W/kill.out)"
else
    not_ok "jffs2 mount"
fi

finish
