#!/bin/bash
# The tool's main job on the board-8 recorder, as scripts/demo shows it:
#   vrec/run --board 8 --after-reset 'vrec/demo-update.sh after FWDIR PUB' -- vrec/demo-update.sh before FWDIR PUB
# Before: the installed firmware, the release served over TFTP on the
# recorder's loopback, `update -tftp 127.0.0.1 all` with its progress, and the
# reboot it ends in; before it, a tampered copy of the release refused with
# nothing written. After: the recorder back up from its flash, the new
# version, the update record, the log of the run, and the outcome.
# FWDIR holds the release that vrec/make-firmware built (Program.bin and the
# images in it, signed) and tampered/Program.bin, PUB is its public version.
# The recorder trusts the release's key (vrec/run --trust-key).
set -euo pipefail
PHASE=$1
FW=$2
PUB=$3
K=$VREC_OUT  # the job share: what boot 1 leaves for boot 2
OLD=A0122P15 OLD_INN=VRECB8L15D01

heading() { printf '\n== %s\n' "$*"; }

# The tool's output as an operator follows it, each flash step's progress
# shown as its last state: progress lines (rewritten in place with \r, or
# one per erase block) are held back until the next other line.
# The collector stops, one per MTD device, show as one line.
follow() {
    local line held= first= last=
    while IFS= read -r line; do
        case $line in
        '') ;;
        Erasing* | Writing* | Verifying*) held=$line ;;
        'kill cmd '*) first=${first:-${line#kill cmd }} last=${line##* } ;;
        jffs2_gcd_mtd*': no process found') ;;
        *)
            [[ -n $held ]] && printf '    %s\n' "$held"
            [[ -n $first ]] && printf '  kill cmd %s ... %s (the jffs2 collectors, one per MTD device)\n' "$first" "$last"
            held= first=
            printf '  %s\n' "$line"
            ;;
        esac
    done
    [[ -z $held ]] || printf '    %s\n' "$held"
}

if [[ $PHASE == before ]]; then
    heading "1. The recorder before the update (board 8, NAND with bad blocks)"
    # The installed firmware: its version file (this recorder's program
    # partition holds no file system yet).
    mkdir -p /program
    printf 'PUB:%s\nNEW:V2.2.15\nINN:%s\nBUILD:2024-03-07 09:05:01\n' $OLD $OLD_INN >/program/.version
    update -v | sed 's/^/  /'
    grep -e '"kernel"' -e '"program"' -e '"ActiveX"' /proc/mtd | sed 's/^/  /'

    printf '  trusted keys in /program/update-keys/: %s\n' "$(ls /program/update-keys)"

    heading "2. A tampered Program.bin (one kernel byte changed, crcSum recomputed) over TFTP"
    srv=$(mktemp -d /tmp/tftp.XXXXXX)
    cp "$FW/tampered/Program.bin" "$srv/"
    vrec/serve-tftp "$srv"
    sums() { for d in /dev/mtd4 /dev/mtd5 /dev/mtd6; do printf '%s %s  ' "$d" "$(md5sum <"$d" | cut -c1-12)"; done; }
    before=$(sums)
    printf '  flash before: %s\n' "$before"
    # A refused update ends in a reboot: it is stopped at its announcement.
    update -tftp 127.0.0.1 all >/tmp/tampered.out 2>&1 &
    pid=$!
    for ((i = 0; i < 600; i++)); do grep -q 'System reboot' /tmp/tampered.out && break; sleep 0.1; done
    kill -KILL $pid 2>/dev/null
    wait $pid 2>/dev/null || true
    grep -e 'signature' -e 'err:' -e 'System reboot' /tmp/tampered.out | sed 's/^/  /'
    after=$(sums)
    printf '  flash after:  %s\n' "$after"
    if [[ $before == "$after" ]]; then echo "  refused before any erase: nothing written"; else echo "  FLASH CHANGED"; exit 1; fi

    heading "2b. The signed Program.bin served over TFTP on the recorder's loopback (127.0.0.1:69)"
    cp "$FW/Program.bin" "$srv/"
    printf '  %s, %d bytes, from %s\n' Program.bin "$(stat -c %s "$srv/Program.bin")" "$srv"

    heading "3. update -tftp 127.0.0.1 all"
    # The update log, kept on the job share as it grows: the reboot ends
    # this boot, and /var/log with it.
    : >/var/log/update.log
    tail -n +1 -F /var/log/update.log >"$K/update.log" 2>/dev/null &
    update -tftp 127.0.0.1 all 2>&1 | stdbuf -o0 tr '\r' '\n' | follow
    heading "The update returned instead of rebooting the recorder"
    exit 1
fi

heading "4. The recorder back up, from the flash the update wrote"
grep -e ' /program ' -e ' /var/runtime ' /proc/mounts | awk '{ printf "  %s on %s (%s)\n", $1, $2, $3 }'
update -v | tee "$K/version.after" | sed 's/^/  /'

heading "5. The update record (/var/runtime/log/update_record.log, on the config partition)"
sed 's/^/  /' /var/runtime/log/update_record.log

heading "6. The update log of the run (/var/log/update.log; the flash steps)"
grep -e 'Start update process' -e 'signed by trusted key' -e 'Launch update cmd' -e 'Begin write flash' -e '/usr/sbin/nandwrite' \
    -e 'Write flash over' -e 'update all success' -e 'Update success' "$K/update.log" | sed 's/^/  /'

heading "Outcome"
new=$(sed -n 's/^Current version: //p' "$K/version.after")
inner=$(sed -n 's/^Inerversion: //p' "$K/version.after")
if [[ $new == "$PUB" && $(sed -n 2p /var/runtime/log/update_record.log) == "Upgraded Verion: $inner" ]]; then
    echo "  The update installed $new ($inner) over $OLD ($OLD_INN): the recorder rebooted into the new firmware."
else
    echo "  FAILED: the recorder runs $new ($inner) after the update."
    exit 1
fi
