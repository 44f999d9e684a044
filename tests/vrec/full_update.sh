#!/bin/bash
# A full update that ends in the tool's reboot, and the recorder that comes
# back up from what was written. Before: firmware A0122P15 is installed (its
# version file only: the program partition holds no file system yet), a
# release A0122P17 is built with the package builder and served over TFTP on
# the recorder's loopback, and `update -tftp 127.0.0.1 all` installs it and
# reboots. After: /program is the written program file system, `update -v`
# shows the new version, the update record holds the previous and the new
# InnerVersion, the images (with the slave board's, on a board that has one)
# read back byte for byte from their partitions (around the bad blocks on
# NAND), every other partition is as it was. The trust key rotates: the
# installed firmware trusts an old key, the release is signed by it and
# carries a new one, so after the update a package needs the new key.
#   full_update.sh before|after PKGTOOL
. "$(dirname "$0")/lib.sh"
PHASE=$1
PKGTOOL=$2
W=$WORK
K=$VREC_OUT  # kept on the host across the reset
FW=$K/fw
OLD_INN=VRECB${VREC_BOARD}L15D01
NEW_INN=VRECB${VREC_BOARD}L17D02

# Partitions the update leaves alone, with their checksums.
untouched_sums() { partition_checksums kernel program ActiveX '*_slave'; }

dev_of() { grep "\"$1\"\$" /proc/mtd | sed 's#^\(mtd[0-9]*\):.*#/dev/\1#'; }

# expect_image NAME IMAGE DEVICE: the image at the start of the partition,
# read around bad blocks as the NAND writer skips them.
expect_image() {
    local size
    size=$(stat -c %s "$2")
    if flash_is_nand; then
        nanddump -q --bb=skipbad -l "$size" -f $W/dump "$3"
    else
        head -c "$size" "$3" >$W/dump
    fi
    same_bytes "$1" "$2" 0 $W/dump 0 "$size"
}

if [[ $PHASE == before ]]; then
    mkdir -p /program/update-keys
    printf 'PUB:A0122P15\nNEW:V2.2.15\nINN:%s\nBUILD:2024-03-07 09:05:01\n' $OLD_INN >/program/.version
    rm -f $K/old.* $K/new.*
    "$PKGTOOL" keygen -o $K/old >/dev/null
    "$PKGTOOL" keygen -o $K/new >/dev/null
    cp $K/old.pub /program/update-keys/
    # NAND: the program image crosses the bad block at 50 MiB of its
    # partition, the web image the one at 128 KiB of its partition.
    if flash_is_nand; then sizes=(--kernel-size 4194304 --program-size 56000000 --web-size 2097152); else sizes=(--program-size 12000000); fi
    vrec/make-firmware --board "$VREC_BOARD" --out $FW --pub A0122P17 --new V2.2.17 --inner $NEW_INN \
        --tool "$(readlink -f "$(command -v update)")" --pkgtool "$PKGTOOL" "${sizes[@]}" \
        --sign $K/old.key --trust-key $K/new.pub
    expect_eq "package built" yes "$([[ -s $FW/Program.bin ]] && echo yes)"
    untouched_sums >$K/sums
    srv=$(mktemp -d /tmp/tftp.XXXXXX)  # outlives the checks' work directory
    cp $FW/Program.bin $srv/
    vrec/serve-tftp $srv
    finish || exit 1

    # Its output goes to the job share, which the reset does not lose.
    update -tftp 127.0.0.1 all >$K/update.out 2>&1
    tail -n 20 $K/update.out
    echo "the update did not reboot the recorder"
    exit 1
fi

expect_eq "the update reported success" 1 "$(grep -c -x 'Update success. System reboot now...' $K/update.out)"
expect_eq "program file system is /program" "/program $(flash_is_nand && echo squashfs || echo jffs2)" \
    "$(grep ' /program ' /proc/mounts | cut -d' ' -f2-3)"
update -v >$W/v.out
expect_eq "update -v shows the new firmware" "Current version: A0122P17
New Pub version: V2.2.17.240611
Inerversion: $NEW_INN" "$(head -n 3 $W/v.out)"
expect_eq "the release's own file" "firmware A0122P17 ($NEW_INN) for VREC-NVR-B$VREC_BOARD" "$(cat /program/etc/release)"
record=/var/runtime/log/update_record.log
expect_eq "update record: previous and new InnerVersion" "Previous Verion: $OLD_INN
Upgraded Verion: $NEW_INN" "$(head -n 2 $record)"
expect_eq "update record: the date line" 3 "$(wc -l <$record)"
expect_image "kernel read back" $FW/uImage /dev/mtd4
expect_image "program read back" $FW/program.img /dev/mtd5
expect_image "web resources read back" $FW/web.img /dev/mtd6
if [[ -f $FW/slave-uImage ]]; then
    expect_image "slave kernel read back" $FW/slave-uImage "$(dev_of kernel_slave)"
    expect_image "slave program read back" $FW/slave-program.img "$(dev_of program_slave)"
fi
expect_eq "every other partition unchanged" "$(cat $K/sums)" "$(untouched_sums)"

key_id() { awk '{ print $4 }' "$1"; }
expect_eq "the update was checked by the old key, in both stages" 2 \
    "$(grep -c -x "package signed by trusted key $(key_id $K/old.pub)." $K/update.out)"
expect_eq "the new firmware trusts the new key only" "new.pub" "$(ls /program/update-keys)"
update -local $FW all -check -force >$W/old.out 2>&1
expect_eq "a package signed by the old key is refused now" 252 $?
grep -q -F "package signature check failed: signed by a key that is not trusted (key $(key_id $K/old.pub)" $W/old.out &&
    ok "the old key named" || not_ok "the old key named" "$(tail -n 5 $W/old.out)"
mkdir -p $W/new
"$PKGTOOL" sign $FW/Program.bin --key $K/new.key -o $W/new/Program.bin >/dev/null
update -local $W/new all -check -force >$W/new.out 2>&1
expect_eq "the same release signed by the new key is taken" 0 $?

finish
