#!/bin/bash
# The benchmark's part inside the virtual recorder (see bench/update/run).
#   guest.sh ROUNDS PKGTOOL PROGRAM_MIB...
set -euo pipefail
rounds=$1
pkgtool=$2
shift 2
sizes=("$@")
MiB=$((1024 * 1024))
# The floor's tools are the real ones: mtd-utils' nandwrite without the
# recorder's call-logging wrapper (which the tool's writer goes through; its
# -g/-l are mtd-utils' --input-skip/--input-size).
nandwrite=/usr/libexec/vrec/nandwrite.real

now() { echo "${EPOCHREALTIME/./}"; }  # microseconds, no process started
secs() { local v=$1 s=; ((v < 0)) && s=- v=$((-v)); printf '%s%d.%03d' "$s" $((v / 1000000)) $((v / 1000 % 1000)); }
ratio() { local r=$((($1) * 1000 / ($2))); printf '%d.%03d' $((r / 1000)) $((r % 1000)); }
pct() { local v=$1 s=; ((v < 0)) && s=- v=$((-v)); printf '%s%d.%d' "$s" $((v / 10)) $((v % 10)); }  # per mille as a percentage
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

mkdir -p /program /var/runtime/log
tool_exe=$(readlink -f "$(command -v update)")
srv=$(mktemp -d /tmp/tftp.XXXXXX)
# The release is signed and the recorder trusts its key, so that each stage
# checks the signature beside the body CRC; every round also runs the same
# update on a recorder without trusted keys, which checks the CRC alone.
key=/tmp/bench-key
"$pkgtool" keygen -o $key >/dev/null
trust=/program/update-keys
mkdir -p $trust
cp $key.pub $trust/

# The floor: the same work with stock tools, the regions taken straight from
# the package the way the tool's writer takes them, each partition read back
# and compared as the tool's writer does. The read-back part is timed on its
# own as well. Offsets, lengths and erase block counts are read before.
declare -a F_DEV F_OFF F_LEN F_BLOCKS
floor() {
    local t0 i
    READBACK=0
    rm -f /tmp/floor.bin
    tftp -g -r Program.bin -l /tmp/floor.bin -b 8192 127.0.0.1
    cksum -a crc /tmp/floor.bin >/dev/null
    # What a signature check adds: one hash of the whole package.
    t0=$(now)
    sha512sum /tmp/floor.bin >/dev/null
    FLOOR_SHA=$(($(now) - t0))
    for i in 0 1 2; do
        # Whole-device erases try a chip erase first, which a bad block
        # fails; flash_erase then goes block by block and says so.
        flash_erase -q "${F_DEV[i]}" 0 "${F_BLOCKS[i]}" 2>/dev/null
        $nandwrite -p -q "${F_DEV[i]}" --input-skip="${F_OFF[i]}" --input-size="${F_LEN[i]}" -m /tmp/floor.bin
        t0=$(now)
        nanddump -q --bb=skipbad -s 0 -l "${F_LEN[i]}" -f /tmp/floor.rb "${F_DEV[i]}"
        cmp -s -n "${F_LEN[i]}" /tmp/floor.rb /tmp/floor.bin 0 "${F_OFF[i]}"
        READBACK=$((READBACK + $(now) - t0))
    done
    rm -f /tmp/floor.bin /tmp/floor.rb
}

# Each output line is stamped with the seconds since the start as it arrives
# (no process started per line), for where the time goes.
tool() {
    local t0 t1
    printf 'PUB:A0122P15\nNEW:V2.2.15\nINN:VRECB8L15D01\nBUILD:2024-03-07 09:05:01\n' >/program/.version
    t0=$(now)
    update -w -tftp 127.0.0.1 all 2>&1 | while IFS= read -r line; do
        t1=$((${EPOCHREALTIME/./} - t0))
        printf '%d.%03d %s\n' $((t1 / 1000000)) $((t1 / 1000 % 1000)) "$line"
    done >/tmp/update.out || { cat /tmp/update.out; exit 1; }
    t1=$(now)
    grep -q 'update all success!' /tmp/update.out || { cat /tmp/update.out; exit 1; }
    TOOL_TIME=$((t1 - t0))
}

# The package checks of both stages in the last run's stamped output, in
# microseconds: in the first, from the end of the download to the hand-over
# to the packaged tool; in the second, from its start to the line after its
# version decision, behind which the body CRC is compared (or, where it makes
# no decision of its own, to its daemon stop). Both windows hold
# the signature check (or the note that there are no keys) and the CRC.
CHECK_AWK='
{ t = $1 * 1000000; sub(/^[^ ]* /, "") }
step == 0 && /^loading Program.bin/ { step = 1; next }
step == 1 && /^done!/ { s1 = t; step = 2; next }
step == 2 && /^after encode/ { w = t - s1; step = 3; next }
step == 3 && /^Begin to start watch!/ { s2 = t; step = 4; next }
step == 4 && /^Image version/ { step = 5; next }
step == 4 && /^daemon: / { w += t - s2; step = 6 }
step == 5 { w += t - s2; step = 6 }
END { if (step != 6) exit 1; printf "%d\n", w }'
check_window() { awk "$CHECK_AWK" /tmp/update.out || { echo "bench/update: no check windows in the output" >&2; cat /tmp/update.out >&2; exit 1; }; }

# The same update with the trust directory out of the way.
untrusted() {
    mv $trust $trust.off
    tool
    mv $trust.off $trust
}

# One pass of each check over the package with the package tool, which runs
# the recorder's own code for both: the body CRC alone, then the CRC and the
# signature; the signature's share is the difference.
checks() {
    local t0 t1 t2
    t0=$(now)
    "$pkgtool" verify "$1" >/dev/null
    t1=$(now)
    "$pkgtool" verify "$1" --trust $key.pub >/dev/null
    t2=$(now)
    CRC_PASS=$((t1 - t0)) SIG_PASS=$((t2 - t1 - (t1 - t0)))
}

# Peak resident memory of the tool's own processes (the first stage, its RAM
# copy and the packaged tool as second stage; not the programs it starts).
# VmHWM is the kernel's high-water mark, but this kernel counts a thread's
# page faults in batches before they reach it, so pages mapped for a moment
# (a window of the package) may be missing from it. Beside it each sample
# counts the page tables (smaps_rollup: exact at that instant) and keeps the
# highest with its split: anonymous (heap, stacks, buffers), shared memory
# (tmpfs pages: the package's mapped window, the packaged tool in /tmp) and the
# rest, the executable's and the libraries' file pages. The processes are
# looked for every tenth sample only, so that a sample is short enough to see
# a window that is mapped for a few milliseconds at a time.
peak_rss() {
    local peak=0 top=0 n=0 j p k v rss anon shmem
    local -a pids=() whos=()
    while :; do
        if ((n++ % 10 == 0)); then
            pids=() whos=()
            for p in /proc/[0-9]*; do
                if [[ $p/exe -ef /tmp/busybox ]]; then whos+=('second stage')
                elif [[ $p/exe -ef /tmp/memupdate || $p/exe -ef $tool_exe ]]; then whos+=('first stage')
                else continue; fi
                pids+=("$p")
            done
        fi
        for j in "${!pids[@]}"; do
            p=${pids[j]}
            while read -r k v _; do
                [[ $k == VmHWM: ]] && ((v > peak)) && peak=$v && echo "$peak" >/tmp/peak.hwm
            done <$p/status 2>/dev/null || true
            rss=0 anon=0 shmem=0
            while read -r k v _; do
                case $k in Rss:) rss=$v ;; Anonymous:) anon=$v ;; Pss_Shmem:) shmem=$v ;; esac
            done <$p/smaps_rollup 2>/dev/null || true
            ((rss > top)) && top=$rss &&
                echo "$top KiB (${whos[j]}): anonymous $anon, shared memory $shmem, executable and libraries $((rss - anon - shmem))" >/tmp/peak.split
        done
        echo $((top > peak ? top : peak)) >/tmp/peak.kib
        read -r -t 0.01 -u 7 _ || true  # a pause without starting a program
    done
}

# The pauses the tool makes in a run that succeeds without rebooting: one
# second after stopping the daemons, in each stage; and each stage's watch,
# which looks once a second, so that a stage ends up to a second after its
# work (half of that on average). The reboot's 6 + 2 + 1 s are not part of
# this run (-w).
fixed=2000000 polling=2000000

# A start of the tool that fetches nothing against a start of /bin/true,
# alternating, 20 of each per round.
starts() {
    local i t0 tt=0 tu=0
    for ((i = 0; i < 20; i++)); do
        t0=$(now); /bin/true; tt=$((tt + $(now) - t0))
        t0=$(now); update -h >/dev/null; tu=$((tu + $(now) - t0))
    done
    START_TRUE=$tt START_TOOL=$tu
}
# Per mille values as JSON numbers.
json_list() { local v out=; for v in "$@"; do out+="${out:+, }$((v / 1000)).$(printf %03d $((v % 1000)))"; done; echo "$out"; }
json_sizes=
start_ratios=()
for ((r = 1; r <= rounds; r++)); do
    starts
    start_ratios+=("$((START_TOOL * 1000 / START_TRUE))")
    printf 'start round %d: update -h %s ms, /bin/true %s ms (20 each), ratio %s\n' $r \
        "$((START_TOOL / 20000))" "$((START_TRUE / 20000))" "$(ratio "$START_TOOL" "$START_TRUE")"
done
m=$(median "${start_ratios[@]}")
printf 'start of the tool without HTTP / start of /bin/true: median %d.%03d over %d rounds (goal <= 2)\n' \
    $((m / 1000)) $((m % 1000)) "$rounds"

for size in "${sizes[@]}"; do
    fw=/tmp/bench-fw
    rm -rf $fw
    vrec/make-firmware --board 8 --out $fw --pkgtool "$pkgtool" --tool "$tool_exe" \
        --kernel-size $((4 * MiB)) --program-size $((size * MiB)) --web-size $((4 * MiB)) --sign $key.key >/dev/null
    rm -f "$srv/Program.bin"
    cp $fw/Program.bin "$srv/"
    chmod a+r "$srv/Program.bin"
    [[ -n ${served:-} ]] || { vrec/serve-tftp "$srv"; served=1; }
    i=0
    for slot_dev in 3:/dev/mtd4 4:/dev/mtd5 5:/dev/mtd6; do
        slot=${slot_dev%%:*} dev=${slot_dev#*:}
        read -r off len <<<"$("$pkgtool" show $fw/Program.bin | awk -v s="$slot" '$1 == s { print $4, $3 }')"
        F_DEV[i]=$dev F_OFF[i]=$((off)) F_LEN[i]=$((len))
        F_BLOCKS[i]=$(($(<"/sys/class/mtd/${dev#/dev/}/size") / $(<"/sys/class/mtd/${dev#/dev/}/erasesize")))
        i=$((i + 1))
    done
    echo "program image ${size} MiB: package $(stat -c %s $fw/Program.bin) bytes (kernel 4 MiB, web 4 MiB, update tool; signed)"

    raw=() net=() plain=() keyless=() signed=() added=() whole=() crcs=() sigs=() keyed=() unkeyed=()
    for ((r = 1; r <= rounds; r++)); do
        untrusted
        u=$TOOL_TIME cu=$(check_window)
        tool
        ck=$(check_window)
        keyed+=("$ck") unkeyed+=("$cu")
        t0=$(now)
        floor
        f=$(($(now) - t0))
        fu=$((f - FLOOR_SHA))  # the floor without the hash: the work of a recorder without keys
        checks $fw/Program.bin
        added+=("$(((ck - cu) * 1000 / u))") whole+=("$(((TOOL_TIME - u) * 1000 / u))")
        crcs+=("$CRC_PASS") sigs+=("$SIG_PASS")
        work=$((TOOL_TIME - fixed - polling / 2))
        uwork=$((u - fixed - polling / 2))
        raw+=("$((TOOL_TIME * 1000 / f))")
        net+=("$((work * 1000 / f))")
        keyless+=("$((uwork * 1000 / fu))")
        signed+=("$((work * 1000 / uwork))")
        plain+=("$((work * 1000 / (f - READBACK)))")
        printf '  round %d: without keys: update %s s (%s s without its pauses), floor %s s: ratio %s, without the pauses %s\n' \
            $r "$(secs $u)" "$(secs $uwork)" "$(secs $fu)" "$(ratio $u $fu)" "$(ratio $uwork $fu)"
        printf '  round %d: signed, key trusted: update %s s (%s s without its pauses), floor with its hash %s s (read-back %s s, hash %s s); ratio %s, without the pauses %s, against the floor without read-back %s\n' \
            $r "$(secs $TOOL_TIME)" "$(secs $work)" "$(secs $f)" "$(secs $READBACK)" "$(secs $FLOOR_SHA)" \
            "$(ratio $TOOL_TIME $f)" "$(ratio $work $f)" "$(ratio $work $((f - READBACK)))"
        printf '  round %d: signature checks: the two stages'"'"' checks %s s with the key trusted, %s s without keys: %s s added, %s %% of the update without keys (%s s; the whole update with the key: %s s, %s %% more); one pass over the package: body CRC %s s (with the package tool'"'"'s start), signature %s s\n' \
            $r "$(secs $ck)" "$(secs $cu)" "$(secs $((ck - cu)))" "$(pct "${added[-1]}")" "$(secs $u)" \
            "$(secs $TOOL_TIME)" "$(pct "${whole[-1]}")" "$(secs $CRC_PASS)" "$(secs $SIG_PASS)"
    done
    goal=1.25
    ((size < 48)) && goal=1.5
    show() { local m; m=$(median "$@"); printf '%d.%03d' $((m / 1000)) $((m % 1000)); }
    printf 'program %d MiB, recorder without keys: median per-round ratio update / floor, without the tool'"'"'s pauses (2 s fixed, the watch polling at its mean) %s (goal <= %s)\n' \
        "$size" "$(show "${keyless[@]}")" "$goal"
    printf 'program %d MiB, signed package and key trusted: median per-round ratio update / floor with one hash of the package %s; without the tool'"'"'s pauses %s; the same against that floor without read-back %s\n' \
        "$size" "$(show "${raw[@]}")" "$(show "${net[@]}")" "$(show "${plain[@]}")"
    printf 'program %d MiB: the two stages'"'"' checks take a median %s s with the key trusted, %s s without keys\n' \
        "$size" "$(secs "$(median "${keyed[@]}")")" "$(secs "$(median "${unkeyed[@]}")")"
    printf 'program %d MiB: the signature checks add a median %s %% per round to the full update (goal <= 10 %%; the whole update with the key against without: %s %% more); one pass over the package: body CRC %s s, signature %s s (medians; each stage makes one of each)\n' \
        "$size" "$(pct "$(median "${added[@]}")")" "$(pct "$(median "${whole[@]}")")" "$(secs "$(median "${crcs[@]}")")" "$(secs "$(median "${sigs[@]}")")"
    printf 'program %d MiB: median per-round ratio signed update with the key trusted / update without keys, without the tool'"'"'s pauses %s (goal <= 1.10)\n' \
        "$size" "$(show "${signed[@]}")"
    json_sizes+="${json_sizes:+, }\"$size\": {\"keyless_ratios\": [$(json_list "${keyless[@]}")], \"keyless_median\": $(show "${keyless[@]}"), \"signed_ratios\": [$(json_list "${signed[@]}")], \"signed_median\": $(show "${signed[@]}")}"
done

# One more run for the memory figure, the sampler beside it.
mkfifo /tmp/bench.pause
exec 7<>/tmp/bench.pause
peak_rss &
sampler=$!
tool
kill $sampler 2>/dev/null || true
wait $sampler 2>/dev/null || true
printf 'peak resident memory of the tool during the update: %s KiB (VmHWM %s KiB; the highest sample %s)\n' \
    "$(cat /tmp/peak.kib)" "$(cat /tmp/peak.hwm 2>/dev/null || echo 0)" "$(cat /tmp/peak.split 2>/dev/null || echo none)"
printf '{"arch": "%s", "rounds": %d, "sizes": {%s}, "start_ratio_median": %s, "peak_rss_kib": %s}\n' \
    "$(case $(uname -m) in arm*) echo armhf ;; *) echo amd64 ;; esac)" "$rounds" "$json_sizes" \
    "$(json_list "$(median "${start_ratios[@]}")")" "$(cat /tmp/peak.kib)" >"$VREC_OUT/result.json"

# And one more, without the sampler: where the time goes.
tool
printf 'that run (program %d MiB, %s s), each output line with the seconds from its start:\n' "${sizes[-1]}" "$(secs $TOOL_TIME)"
sed 's/^/  /' /tmp/update.out
