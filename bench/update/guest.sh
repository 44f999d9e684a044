#!/bin/bash
# The benchmark's part inside the virtual recorder (see bench/update/run).
#   guest.sh ROUNDS PKGTOOL
set -euo pipefail
rounds=$1
pkgtool=$2
MiB=$((1024 * 1024))
fw=/tmp/bench-fw
# The recorder's nandwrite, the one the tool's writer runs: mtd-utils' own
# behind a small wrapper that takes the writer's -g/-l options.
nandwrite=/usr/sbin/nandwrite

now() { echo "${EPOCHREALTIME/./}"; }  # microseconds, no process started
secs() { printf '%d.%03d' $(($1 / 1000000)) $(($1 / 1000 % 1000)); }

# The installed firmware, and the release to install.
mkdir -p /program /var/runtime/log
printf 'PUB:A0122P15\nNEW:V2.2.15\nINN:VRECB8L15D01\nBUILD:2024-03-07 09:05:01\n' >/program/.version
# Signed, and the recorder trusts the key: the update checks it in both stages.
"$pkgtool" keygen -o /tmp/bench-key >/dev/null
mkdir -p /program/update-keys
cp /tmp/bench-key.pub /program/update-keys/
vrec/make-firmware --board 8 --out $fw --pkgtool "$pkgtool" --tool "$(readlink -f "$(command -v update)")" \
    --kernel-size $((4 * MiB)) --program-size $((48 * MiB)) --web-size $((4 * MiB)) --sign /tmp/bench-key.key
tool_exe=$(readlink -f "$(command -v update)")
srv=$(mktemp -d /tmp/tftp.XXXXXX)
cp $fw/Program.bin "$srv/"
vrec/serve-tftp "$srv"
pkgsize=$(stat -c %s $fw/Program.bin)
echo "package: $pkgsize bytes (kernel 4 MiB, program $(stat -c %s $fw/program.img) bytes, web 4 MiB, update tool)"

# Offset and length of slot N in the package's table.
entry() { "$pkgtool" show $fw/Program.bin | awk -v s="$1" '$1 == s { print $4, $3 }'; }

# The floor: the same work with stock tools, the regions taken straight from
# the package the way the tool's writer takes them.
floor() {
    rm -f /tmp/floor.bin
    tftp -g -r Program.bin -l /tmp/floor.bin -b 8192 127.0.0.1
    cksum -a crc /tmp/floor.bin >/dev/null
    local slot dev off len
    for slot_dev in 3:/dev/mtd4 4:/dev/mtd5 5:/dev/mtd6; do
        slot=${slot_dev%%:*} dev=${slot_dev#*:}
        read -r off len <<<"$(entry "$slot")"
        # Whole-device erases try a chip erase first, which a bad block
        # fails; flash_erase then goes block by block and says so.
        flash_erase -q "$dev" 0 $(($(<"/sys/class/mtd/${dev#/dev/}/size") / $(<"/sys/class/mtd/${dev#/dev/}/erasesize"))) 2>/dev/null
        $nandwrite -p -q "$dev" -g $((off)) -l "$len" -m /tmp/floor.bin
    done
    rm -f /tmp/floor.bin
}

tool() {
    local t0 t1
    t0=$(now)
    update -w -tftp 127.0.0.1 all >/tmp/update.out 2>&1 || { cat /tmp/update.out; exit 1; }
    t1=$(now)
    grep -q 'update all success!' /tmp/update.out || { cat /tmp/update.out; exit 1; }
    TOOL_TIME=$((t1 - t0))
}

# Peak resident memory of the tool's own processes (the first stage, its RAM
# copy and the packaged tool as second stage; not the programs it starts).
peak_rss() {
    local peak=0 p hwm k v
    while :; do
        for p in /proc/[0-9]*; do
            [[ $p/exe -ef /tmp/memupdate || $p/exe -ef /tmp/busybox || $p/exe -ef $tool_exe ]] || continue
            while read -r k v _; do
                [[ $k == VmHWM: ]] && ((v > peak)) && peak=$v
            done <$p/status 2>/dev/null || true
        done
        echo $peak >/tmp/peak.kib
        read -r -t 0.05 -u 7 _ || true  # a pause without starting a program
    done
}

# The same update on a recorder without trusted keys: no signature check.
unchecked() {
    mv /program/update-keys /program/update-keys.off
    tool
    mv /program/update-keys.off /program/update-keys
}

best_tool= best_floor= best_unchecked=
for ((r = 1; r <= rounds; r++)); do
    unchecked
    u=$TOOL_TIME
    [[ -z $best_unchecked || $u -lt $best_unchecked ]] && best_unchecked=$u
    tool
    t0=$(now)
    floor
    f=$(($(now) - t0))
    printf 'round %d: update %s s (without trusted keys %s s), floor %s s\n' $r "$(secs $TOOL_TIME)" "$(secs $u)" "$(secs $f)"
    [[ -z $best_tool || $TOOL_TIME -lt $best_tool ]] && best_tool=$TOOL_TIME
    [[ -z $best_floor || $f -lt $best_floor ]] && best_floor=$f
done

# Work the tool's steps prescribe that the floor has no part in: the stop of
# the jffs2 collectors, one killall per MTD device (the tool starts them
# without a shell).
t0=$(now)
n=$(grep -c '^mtd' /proc/mtd)
for ((i = 0; i < n; i++)); do killall -9 "jffs2_gcd_mtd$i" 2>/dev/null || true; done
gc=$(($(now) - t0))

# The pauses the tool makes in a run that succeeds without rebooting: one
# second after stopping the daemons, in each stage; and each stage's watch,
# which looks once a second, so that a stage ends up to a second after its
# work (half of that on average). The reboot's 6 + 2 + 1 s are not part of
# this run (-w).
fixed=2000000 polling=2000000
ratio() { local r=$((($1) * 100 / best_floor)); printf '%d.%02d' $((r / 100)) $((r % 100)); }
printf 'full update (all, TFTP, board 8, two stages): best %s s; prescribed pauses in it: %s s (daemon stop, 1 s per stage) and the watch polling (up to 1 s per stage)\n' \
    "$(secs $best_tool)" "$(secs $fixed)"
printf 'of the update'"'"'s time, the %d collector stops (one killall each) alone take %s s\n' "$n" "$(secs $gc)"
printf 'floor (busybox tftp, cksum -a crc, flash_erase + nandwrite -p of the three partitions): best %s s\n' "$(secs $best_floor)"
printf 'ratio update without its pauses / floor = %s (the polling taken at its mean, 0.5 s per stage; counted as work: %s; goal <= 1.25)\n' \
    "$(ratio "best_tool - fixed - polling / 2")" "$(ratio "best_tool - fixed")"

# One pass of each check over the package, as each stage makes it: the body
# CRC alone, then the CRC and the signature (the package tool runs the
# recorder's own code for both).
t0=$(now)
"$pkgtool" verify $fw/Program.bin >/dev/null
crc=$(($(now) - t0))
t0=$(now)
"$pkgtool" verify $fw/Program.bin --trust /tmp/bench-key.pub >/dev/null
sig=$(($(now) - t0 - crc))
printf 'one pass over the package: body CRC %s s (with the package tool'"'"'s start), signature check %s s; each stage makes one of each\n' \
    "$(secs $crc)" "$(secs $sig)"
printf 'signature checks in the full update: best %s s with the key trusted, %s s without keys: %s %% added (goal <= 10 %%)\n' \
    "$(secs $best_tool)" "$(secs $best_unchecked)" "$(awk -v a=$best_tool -v b=$best_unchecked 'BEGIN { printf "%.1f", (a - b) * 100 / b }')"

# One more run for the memory figure, the sampler beside it.
mkfifo /tmp/bench.pause
exec 7<>/tmp/bench.pause
peak_rss &
sampler=$!
tool
kill $sampler 2>/dev/null || true
wait $sampler 2>/dev/null || true
printf 'peak resident memory of the tool during the update: %s KiB\n' "$(cat /tmp/peak.kib)"
