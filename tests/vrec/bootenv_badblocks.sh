#!/bin/bash
# Board 8 with bad blocks in both environment partitions: the second block of
# /dev/mtd2 and the first of /dev/mtd7. The backup's checksum lies in its bad
# block, so it can never pass: it is rebuilt from the environment first, its
# erase meets the bad block, and the environment, the only intact copy, is
# never touched.
#   bootenv_badblocks.sh VREC_PROBE
. "$(dirname "$0")/lib.sh"
PROBE=$1
W=$WORK
BLOCK=131072

# fill DEVICE BAD_BLOCK VALID_AT: random data in every good block of the
# partition, valid at VALID_AT bytes.
fill() {
    random_env $W/$1 524288 "$3"
    update flash_eraseall /dev/$1 >/dev/null
    for b in 0 1 2 3; do
        [[ $b == "$2" ]] && continue
        dd if=$W/$1 of=/dev/$1 bs=$BLOCK skip=$b seek=$b count=1 2>/dev/null
    done
    cp /dev/$1 $W/$1.before
}
fill mtd2 1 $BLOCK
fill mtd7 0 $BLOCK

# refused NAME PUB OUTPUT: the rewrite for PUB says OUTPUT, and both copies
# read as before.
refused() {
    expect_eq "$1: refused" "$3" "$("$PROBE" env-rewrite "$2" 2>&1 | paste -sd '|')"
    same_bytes "$1: environment as before" $W/mtd2.before 0 /dev/mtd2 0 524288
    same_bytes "$1: backup as before" $W/mtd7.before 0 /dev/mtd7 0 524288
}
REBUILD="BakEnv fails its checksum at 0x20000 and 0x80000 bytes: rebuilt from Env"
refused "512 KiB: the backup's rebuild meets its bad block" R1222P14 \
    "$REBUILD|BakEnv Failed to erase flash stFhEraseInfo (0x0, 0x80000), lRet=-1|rc=-1"
refused "128 KiB: the backup's rebuild meets its bad block" R1222P15 \
    "$REBUILD|BakEnv Failed to erase flash stFhEraseInfo (0x0, 0x20000), lRet=-1|rc=-1"

# The environment broken too (its second block, behind 128 KiB, is bad, so
# only a 512 KiB checksum could cover it): no copy passes, nothing is erased.
fill mtd2 1 524288
refused "no intact copy" R1222P15 \
    "Env and BakEnv both fail their checksum at 0x20000 and 0x80000 bytes: no intact environment to keep, nothing rewritten|rc=-1"

finish
