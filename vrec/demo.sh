#!/bin/bash
# The virtual recorder at work, as the README shows it:
#   vrec/run --board 8 -- vrec/demo.sh
# the recorder's flash map, its board type as the tool reads it, a flashcp
# into the kernel partition and the read-back.
set -euo pipefail

echo "== Flash map (/proc/mtd)"
cat /proc/mtd
echo
echo "== The device as the tool sees it (update -v)"
# A firmware build leaves its version file; this recorder's image is a
# sample one.
mkdir -p /program
printf 'PUB:A0122P15\nNEW:V2.2.15\nINN:VRECB8L001D01\nBUILD:2024-03-07 09:05:01\n' >/program/.version
update -v
echo
img=/tmp/demo-kernel.img
head -c $((1024 * 1024)) /dev/urandom >"$img"
dev=/dev/mtd4
echo "== update flashcp $img $dev   (the \"kernel\" partition)"
update flashcp "$img" "$dev" | tr '\r' '\n' | awk '
    /^(Erasing block|Writing kb|Verifying kb)/ { label = $1; last[label] = $0; if (!(label in seen)) { seen[label] = 1; order[++n] = label } }
    END { for (i = 1; i <= n; i++) print "  " last[order[i]] }'
echo
echo "== Read-back"
size=$(stat -c %s "$img")
printf '  written: %s\n' "$(sha256sum <"$img" | cut -d' ' -f1)"
printf '  on %s: %s\n' "$dev" "$(head -c "$size" "$dev" | sha256sum | cut -d' ' -f1)"
if cmp -s -n "$size" "$img" "$dev"; then
    echo "  identical: $size bytes"
else
    echo "  DIFFERENT"
    exit 1
fi
