#!/bin/bash
# A boot loader update with the environment rewrite, as the README shows it:
#   vrec/run --board 8 -- vrec/demo-bootenv.sh PKGTOOL
# Both environment copies carry checksums over 128 KiB; the package (22.14)
# asks for 512 KiB. The table before and after shows, per copy, the stored
# checksum and the CRC-32 of its data over both sizes (computed here by
# gzip, independently of the tool).
set -euo pipefail
PKGTOOL=$1
W=$(mktemp -d /tmp/demo.XXXXXX)

crc_of() {
    dd if="$1" bs=4K iflag=skip_bytes,count_bytes skip=4 count=$(($2 - 4)) 2>/dev/null | gzip -c | tail -c 8 |
        head -c 4 | od -An -tx1 | tr -d ' \n'
}
stored() { dd if="$1" bs=4 count=1 2>/dev/null | od -An -tx1 | tr -d ' \n'; }
table() {
    printf '  %-10s %-9s %-15s %-15s\n' copy stored "CRC 128 KiB" "CRC 512 KiB"
    for d in mtd2 mtd7; do
        local s c1 c2
        s=$(stored /dev/$d) c1=$(crc_of /dev/$d 131072) c2=$(crc_of /dev/$d 524288)
        printf '  %-10s %-9s %-15s %-15s\n' /dev/$d "$s" "$c1$([[ $s == "$c1" ]] && echo ' valid')" \
            "$c2$([[ $s == "$c2" ]] && echo ' valid')"
    done
}

# An installed firmware of the baseline that needs new environment checksums,
# and an environment in each copy that is valid over 128 KiB.
mkdir -p /program $W/usb
printf 'PUB:R1203\nNEW:V1.2.3\nINN:QTMPK715L042D09R8\nBUILD:2024-03-07 09:05:01\n' >/program/.version
for d in mtd2 mtd7; do
    {
        printf '\0\0\0\0bootdelay=1\0baudrate=115200\0ethaddr=02:00:00:00:00:08\0copy=%s\0\0' $d
    } >$W/$d
    truncate -s 131072 $W/$d
    crc=$(dd if=$W/$d bs=4K iflag=skip_bytes skip=4 2>/dev/null | gzip -c | tail -c 8 | head -c 4 | od -An -tx1)
    printf "$(printf '\\x%s' $crc)" | dd of=$W/$d conv=notrunc 2>/dev/null
    truncate -s 524288 $W/$d
    dd if=$W/$d of=/dev/$d bs=128K 2>/dev/null
done
head -c $((256 * 1024)) /dev/urandom >$W/u-boot.bin
"$PKGTOOL" build -o $W/usb/Program.bin --inner QTMPK715L042D09R9 --pub R1222P14 --compat VREC-NVR-B8 --slots 11 \
    --image uboot=$W/u-boot.bin --image update="$(readlink -f "$(command -v update)")" >/dev/null

echo "== Environment copies before the update"
table
echo
echo "== printf 'y\\r' | update -local $W/usb u-boot -wait"
# The collector stops and the erase progress are left out here.
printf 'y\r' | update -local $W/usb u-boot -wait 2>&1 | tr -d '\r' |
    grep -v -e '^$' -e '^kill cmd' -e 'no process found' -e '^Erasing' | sed 's/^/  /'
echo
echo "== Environment copies after the update"
table
echo
echo "== The boot loader in /dev/mtd1"
size=$(stat -c %s $W/u-boot.bin)
nanddump -q --bb=skipbad -l "$size" -f $W/dump /dev/mtd1
if cmp -s $W/u-boot.bin $W/dump; then echo "  identical: $size bytes"; else echo "  DIFFERENT"; exit 1; fi
[[ $(stored /dev/mtd2) == $(crc_of /dev/mtd2 524288) && $(stored /dev/mtd7) == $(crc_of /dev/mtd7 524288) ]]
