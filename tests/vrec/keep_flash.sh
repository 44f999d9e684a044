#!/bin/bash
# The recorder keeps its flash across the tool's reboot. Before: a program
# file system with a version file and a kernel image written with the tool's
# flashcp, a file in /var/runtime (the config partition), an nvram value, the
# checksums of every partition; then a failing update, which ends in the
# tool's reboot sequence. After (the recorder started again from its flash):
# the program partition is the recorder's /program and `update -v` shows its
# version, every partition reads as it did (NAND: with its out-of-band bytes
# and its bad blocks), the file and the nvram value are still there.
# With "cut" the run ends in a power cut instead (vrec/run --cut-at): a
# second squashfs image is written over the program partition with flashcp,
# and the power goes when it shows 2 MiB written. After it: the processes
# stopped where they were (nothing behind the write ran), every page of the
# partition is either the new image's or erased (a write call inside the
# kernel completes), the torn program file system is not mounted and the
# harness says so, and the rest is kept as across a reset.
#   keep_flash.sh before|after VREC_PROBE [cut]   (board 8 squashfs, board 3 jffs2)
. "$(dirname "$0")/lib.sh"
PHASE=$1
PROBE=$2
CUT=${3:-}
W=$WORK
K=$VREC_OUT  # kept on the host across the reset
INN=VRECB${VREC_BOARD}L007D03

kernel_oob() { nanddump -q --oob -s 0 -l 0x60000 -f "$1" /dev/mtd4; }

if [[ $PHASE == before ]]; then
    mkdir -p $W/fs/etc
    printf 'PUB:A0122P17\nNEW:V2.2.17\nINN:%s\nBUILD:2024-06-11 08:30:00\n' $INN >$W/fs/.version
    echo "recorder $VREC_BOARD" >$W/fs/etc/issue
    head -c 300000 /dev/urandom >$W/fs/etc/blob
    if flash_is_nand; then
        mksquashfs $W/fs $W/program.img -quiet -noappend -all-root >/dev/null
    else
        mkfs.jffs2 -r $W/fs -o $W/program.img -e 0x10000 -p
    fi
    run_applet $W/p update flashcp $W/program.img /dev/mtd5
    expect_eq "program image written" 0 "$(cat $W/p.rc)"
    head -c $((256 * 1024 + 2048)) /dev/urandom >$K/kernel.img
    run_applet $W/k update flashcp $K/kernel.img /dev/mtd4
    expect_eq "kernel image written" 0 "$(cat $W/k.rc)"

    expect_eq "config partition on /var/runtime" "/dev/mtdblock3 /var/runtime jffs2" \
        "$(grep ' /var/runtime ' /proc/mounts | cut -d' ' -f1-3)"
    echo "kept across the reset" >/var/runtime/log/kept
    "$PROBE" nvram-set sync_mmap 1
    partition_checksums >$K/sums
    flash_is_nand && kernel_oob $K/kernel.oob
    finish || exit 1

    if [[ -n $CUT ]]; then
        mkdir -p $W/fs2
        head -c $((16 * 1024 * 1024)) /dev/urandom >$W/fs2/blob
        mksquashfs $W/fs2 $K/program2.img -quiet -noappend -all-root -noD >/dev/null
        # vrec/run cuts the power once this write shows its second MiB.
        update flashcp $K/program2.img /dev/mtd5
        : >$K/not-frozen
        echo "the power was not cut"
        exit 1
    fi
    # A run that fails ends in the tool's reboot sequence.
    update -local /run/vrec/out/no-such-dir all
    echo "the tool did not reset the recorder"
    exit 1
fi

if [[ -n $CUT ]]; then
    expect_eq "the power was cut during the write" "cut" \
        "$(grep -a -q 'VREC-CUT:' /run/vrec/console.log && echo cut)"
    expect_eq "nothing behind the write ran" no "$([[ -e $K/not-frozen ]] && echo yes || echo no)"
    read -r _ written _ erased _ torn <<<"$("$PROBE" pages $K/program2.img /dev/mtd5 2048)"
    state="torn $torn"
    ((written >= 1024)) && state+=", the first 2 MiB written"
    ((erased > 0)) && state+=", the rest erased"
    expect_eq "program pages: whole, each the image's or erased" "torn 0, the first 2 MiB written, the rest erased" \
        "$state"
    echo "# program pages after the cut: $written written, $erased erased"
    expect_eq "the torn program file system is not mounted" "" "$(grep ' /program ' /proc/mounts)"
    grep -a -q 'VREC-FS: .*/program: cannot mount' /run/vrec/console.log &&
        ok "the harness says what it could not mount" ||
        not_ok "the harness says what it could not mount" "$(grep -a 'VREC-FS:' /run/vrec/console.log)"
    expect_eq "every other partition as before the cut" "$(cat $K/sums | grep -v '^mtd5 ')" \
        "$(partition_checksums program)"
else
    expect_eq "program partition is /program" "/program $(flash_is_nand && echo squashfs || echo jffs2)" \
        "$(grep ' /program ' /proc/mounts | cut -d' ' -f2-3)"
    update -v >$W/v.out
    expect_eq "update -v shows the written version" "Current version: A0122P17|Inerversion: $INN" \
        "$(grep -e '^Current version' -e '^Inerversion' $W/v.out | paste -sd '|')"
    expect_eq "a file of the program image" "recorder $VREC_BOARD" "$(cat /program/etc/issue)"
    expect_eq "every partition as before the reset" "$(cat $K/sums)" "$(partition_checksums)"
fi
same_bytes "kernel read back" $K/kernel.img 0 /dev/mtd4 0 $((256 * 1024 + 2048))
if flash_is_nand; then
    kernel_oob $W/kernel.oob
    expect_eq "kernel pages with their out-of-band bytes" "$(md5sum <$K/kernel.oob)" "$(md5sum <$W/kernel.oob)"
fi
expect_eq "config file system kept" "kept across the reset" "$(cat /var/runtime/log/kept)"
expect_eq "nvram value kept" "sync_mmap:1" "$(grep '^sync_mmap:' /proc/nvram)"
if flash_is_nand; then
    run_applet $W/e6 update flash_eraseall /dev/mtd6
    expect_eq "bad block still bad" "0|1" "$(cat $W/e6.rc)|$(grep -c -x 'Skipping bad block at 0x00020000' $W/e6.out)"
fi

finish
