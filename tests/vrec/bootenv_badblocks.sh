#!/bin/bash
# Board 8 with bad blocks in both environment partitions: the second block of
# /dev/mtd2 and the first of /dev/mtd7. A rewrite whose erase meets a bad
# block leaves that copy as it was (its erased blocks written back) and the
# other copy either untouched or rewritten whole.
#   bootenv_badblocks.sh VREC_PROBE
. "$(dirname "$0")/lib.sh"
PROBE=$1
W=$WORK
BLOCK=131072

# fill DEVICE BAD_BLOCK: random data in every good block of the partition.
fill() {
    head -c 524288 /dev/urandom >$W/$1
    for b in 0 1 2 3; do
        [[ $b == "$2" ]] && continue
        dd if=$W/$1 of=/dev/$1 bs=$BLOCK skip=$b seek=$b count=1 2>/dev/null
    done
    cp /dev/$1 $W/$1.before
}
fill mtd2 1
fill mtd7 0

expect_eq "erase of the environment meets its bad block" \
    "Env Failed to erase flash stFhEraseInfo (0x0, 0x80000), lRet=-1|rc=-1" \
    "$("$PROBE" env-rewrite R1222P14 | paste -sd '|')"
same_bytes "environment as before" $W/mtd2.before 0 /dev/mtd2 0 524288
same_bytes "backup untouched" $W/mtd7.before 0 /dev/mtd7 0 524288
expect_eq "write-back logged" 1 "$(grep -c 'Env original bytes written back into 1 erase blocks' /var/log/update.log)"

# 128 KiB lies before the environment's bad block, not before the backup's.
expect_eq "erase of the backup meets its bad block" \
    "BakEnv Failed to erase flash stFhEraseInfo (0x0, 0x20000), lRet=-1|rc=-1" \
    "$("$PROBE" env-rewrite R1222P15 | paste -sd '|')"
expect_eq "environment rewritten with its checksum" "$(crc_of /dev/mtd2 4 $((BLOCK - 4)))" "$(first_word /dev/mtd2)"
same_bytes "environment keeps its data" $W/mtd2.before 4 /dev/mtd2 4 $((524288 - 4))
same_bytes "backup untouched" $W/mtd7.before 0 /dev/mtd7 0 524288

finish
