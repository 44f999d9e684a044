#!/bin/bash
# Inside the recorder, for bench/recorder/run: builds the release, serves it
# over TFTP, samples the resident memory of every process while the update
# runs, and leaves its start time, its output and the samples in $VREC_OUT.
#   guest.sh PKGTOOL
set -euo pipefail
PKGTOOL=$1
K=$VREC_OUT
mkdir -p /program
printf 'PUB:A0122P15\nNEW:V2.2.15\nINN:VRECB8L15D01\nBUILD:2024-03-07 09:05:01\n' >/program/.version
vrec/make-firmware --board 8 --out /tmp/fw --pub A0122P17 --new V2.2.17 --inner VRECB8L17D02 \
    --tool "$(readlink -f "$(command -v update)")" --pkgtool "$PKGTOOL" \
    --kernel-size $((4 * 1024 * 1024)) --program-size $((48 * 1024 * 1024)) --web-size $((4 * 1024 * 1024))
srv=$(mktemp -d /tmp/tftp.XXXXXX)
mv /tmp/fw/Program.bin "$srv/"
rm -rf /tmp/fw
vrec/serve-tftp "$srv"

# Builtins only, so that sampling costs little: "PID NAME VmHWM RssAnon
# RssFile" (KiB) per process whenever its peak grew, NAME being its first
# command word.
sample() {
    declare -A peak
    local p key val v name tick anon file
    # A FIFO that nobody writes: "read -t" on it is a sleep without a program.
    mkfifo /tmp/sample.tick
    exec {tick}<>/tmp/sample.tick
    while :; do
        for p in /proc/[0-9]*; do
            v= anon=0 file=0
            {
                while read -r key val _; do
                    case $key in
                    VmHWM:) v=$val ;;
                    RssAnon:) anon=$val ;;
                    RssFile:) file=$val; break ;;
                    esac
                done <"$p/status"
            } 2>/dev/null || continue
            [[ -n $v && $v -gt ${peak[$p]:-0} ]] || continue
            peak[$p]=$v
            IFS= read -r -d '' name <"$p/cmdline" 2>/dev/null || true
            printf '%s %s %s %s %s\n' "${p#/proc/}" "${name:-?}" "$v" "$anon" "$file" >>"$K/rss"
        done
        read -r -t 0.2 -u "$tick" _ || true
    done
}
: >"$K/rss"
sample &
read -r up _ </proc/uptime
echo "$up" >"$K/start"
update -tftp 127.0.0.1 all >"$K/update.out" 2>&1
echo "the update did not reboot the recorder" >&2
exit 1
