#!/bin/bash
# The benchmark's part inside the virtual recorder (see bench/flashcp/run).
set -euo pipefail
rounds=${1:-3}
dev=/dev/mtd5
size=$((32 * 1024 * 1024))
blocks=$((size / (128 * 1024)))
img=/tmp/bench.img
head -c $size /dev/urandom >$img
nandwrite=/usr/libexec/vrec/nandwrite.real  # mtd-utils' own, without the recorder's wrapper

now() { echo "${EPOCHREALTIME/./}"; }  # microseconds, no process started
best_ours= best_base=
for ((r = 1; r <= rounds; r++)); do
    t0=$(now)
    update flashcp -l $size $img $dev >/dev/null
    t1=$(now)
    flash_erase -q $dev 0 $blocks
    $nandwrite -p -q $dev $img
    cmp -s -n $size $img $dev || { echo "baseline read-back differs" >&2; exit 1; }
    t2=$(now)
    ours=$((t1 - t0)) base=$((t2 - t1))
    printf 'round %d: flashcp %d.%03d s, flash_erase+nandwrite+read %d.%03d s\n' $r \
        $((ours / 1000000)) $((ours / 1000 % 1000)) $((base / 1000000)) $((base / 1000 % 1000))
    [[ -z $best_ours || $ours -lt $best_ours ]] && best_ours=$ours
    [[ -z $best_base || $base -lt $best_base ]] && best_base=$base
done
ratio=$((best_ours * 100 / best_base))
printf 'flashcp of 32 MiB on NAND: best %d.%03d s; flash_erase+nandwrite+read: best %d.%03d s\n' \
    $((best_ours / 1000000)) $((best_ours / 1000 % 1000)) $((best_base / 1000000)) $((best_base / 1000 % 1000))
printf 'ratio flashcp / mtd-utils = %d.%02d\n' $((ratio / 100)) $((ratio % 100))
