#!/bin/bash
# Board 8, the tool's whole flow from a local directory, first stage handing
# over to the packaged tool:
#  - a full update whose package carries a customization archive: its
#    manufacturing information (with the device's own serial number and MAC
#    address carried over), configuration information, boot logo and
#    resources reach loadtools and flash_tool, and the language configuration
#    of the capability file is loaded too;
#  - a boot loader update whose package asks for the environment rewrite
#    (22.14) declined at the prompt, by "n" and by Ctrl-C: both environment
#    copies and the boot loader stay byte for byte as they were;
#  - the same update confirmed: the first stage leaves the environment to
#    the packaged tool, which rewrites it once, around the boot loader
#    write: both copies get the checksum over 512 KiB, the customization
#    archive is left alone, the boot loader image reads back;
#  - a boot loader package with a damaged body: refused before the
#    environment step, both copies untouched;
#  - a boot loader update that does not (22.15 on boot loader 58): the
#    environment stays as it was;
#  - a boot loader update that asks for the rewrite with an image too large
#    for its partition: refused before the environment or the boot loader is
#    touched.
# Every run waits (-wait), so the recorder is not rebooted after a success.
#   custom_uboot_board8.sh PKGTOOL VREC_PROBE
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/update_lib.sh"
PKGTOOL=$1
PROBE=$2
W=$WORK

loadtools_calls() { grep '^loadtools' /run/vrec/calls.log; }

mkdir -p /program /var/devcap $W/img $W/usb
printf 'PUB: R1203\nNEW: R1203\nINN: QTMPK715L042D09B8\nBUILD: 2026-01-02 03:04:05\n' >/program/.version
printf '<DevCap><ACustomCfg SupportLanguage="3,0,0,0"/><CurLanguage>0</CurLanguage></DevCap>\n' >/var/devcap/devcap.xml

printf 'VENDOR:acme\nDEVICE_SERIAL_NUMBER:VENDOR-SN\nMAC_ADDRESS:ff:ff:ff:ff:ff:ff\nBOARD_SERIAL_NUMBER:VENDOR-BS\n' \
    >$W/manuinfo.txt
printf 'OEM_CFG:1\r\n' >$W/cfginfo.txt
head -c 4000 /dev/urandom >$W/logo
head -c 6000 /dev/urandom >$W/res
"$PROBE" zip $W/img/custom.zip oem/ oem/manuinfo.txt=$W/manuinfo.txt oem/cfginfo.txt=$W/cfginfo.txt \
    oem/bootlogo_non.gz=$W/logo oem/res.zip=$W/res
head -c $((256 * 1024)) /dev/urandom >$W/img/uboot
head -c $((1024 * 1024)) /dev/urandom >$W/img/kernel
head -c $((2 * 1024 * 1024)) /dev/urandom >$W/img/program
head -c $((256 * 1024)) /dev/urandom >$W/img/web
package() {
    "$PKGTOOL" build -o $W/usb/Program.bin --inner NEWINNER --pub "$1" --slots 11 --compat VREC-NVR-B8 \
        --image uboot=$W/img/uboot --image kernel=$W/img/kernel --image program=$W/img/program \
        --image web=$W/img/web --image update="$(readlink -f "$(command -v update)")" \
        --image custom=$W/img/custom.zip "${@:2}" >/dev/null
}
read_back() { nanddump -q --bb=skipbad -l "$(stat -c %s "$2")" -f $W/dump "$3" && same_bytes "$1" "$2" 0 $W/dump 0 "$(stat -c %s "$2")"; }

# Full update with the customization archive.
package R1222P14
run_applet $W/all update -local $W/usb all -wait
expect_eq "full update: exit 0" 0 "$(cat $W/all.rc)"
expect_eq "full update: the packaged tool took over" 1 "$(grep -c 'after encode, szUpdatePara: all  -w' $W/all.out)"
expect_eq "full update: tools called in order" "loadtools /tmp/cfginfo.txt CfgInfo
loadtools /tmp/oem/manuinfoTmp.txt ManuInfo
loadtools /tmp/oem/cfginfo.txt CfgInfo" "$(loadtools_calls)"
expect_eq "identity carried over from the device" "VENDOR:acme
$(grep '^DEVICE_SERIAL_NUMBER' /proc/nvram)
$(grep '^MAC_ADDRESS' /proc/nvram)
$(grep '^BOARD_SERIAL_NUMBER' /proc/nvram)" "$(cat /run/vrec/loadtools/ManuInfo.txt)"
same_bytes "vendor configuration information loaded" $W/cfginfo.txt 0 /run/vrec/loadtools/CfgInfo.txt 0 11
same_bytes "boot logo written" $W/logo 0 /run/vrec/flash_tool/bootlogo_non.gz 0 4000
mkdir -p $W/res.out && tar xzf /run/vrec/flash_tool/res_compress.tar.gz -C $W/res.out
same_bytes "resources written" $W/res 0 $W/res.out/res.zip 0 6000
read_back "kernel read back" $W/img/kernel /dev/mtd4

# Environment copies valid over 512 KiB, as the old boot loader left them.
for d in mtd2 mtd7; do random_env $W/$d 524288 524288 && put_env $W/$d /dev/$d; done

# A damaged body is found before the environment is touched; the failed run
# is stopped at its reboot.
cp $W/usb/Program.bin $W/good.bin
corrupt $W/usb/Program.bin
REBOOT_AFTER='' run_update $W/bad -local $W/usb u-boot -wait
expect_eq "damaged boot loader package: stopped at its reboot" reboot "$(cat $W/bad.rc)"
expect_eq "damaged boot loader package: CRC failure" 1 "$(grep -c -x 'update check crc failed.' $W/bad.out)"
expect_eq "damaged boot loader package: no environment step" 0 "$(grep -c 'envcrc bakenvcrc' $W/bad.out)"
for d in mtd2 mtd7; do same_bytes "damaged boot loader package: $d untouched" $W/$d 0 /dev/$d 0 524288; done
cp $W/good.bin $W/usb/Program.bin

# The boot loader update declined at the second stage's prompt: by "n", and
# by Ctrl-C without a carriage return (a no at once). The failed run is
# stopped at its reboot, as a reboot would end it (RAM lost).
snapshot $W/declined /dev/mtd1 /dev/mtd2 /dev/mtd7
for answer in n ctrl-c; do
    case $answer in
    n) printf 'n\r' >$W/keys ;;
    ctrl-c) printf 'y\003' >$W/keys ;;
    esac
    : >/var/log/update.log
    # Both stages fail and would reboot: the tool in a process group of its
    # own (job control), stopped whole at the first reboot line.
    set -m
    update -local $W/usb u-boot -wait <$W/keys >$W/$answer.out 2>&1 &
    pid=$!
    set +m
    for _ in $(seq 1500); do
        grep -q 'System reboot' $W/$answer.out && { kill -STOP -- -$pid; break; }
        kill -0 $pid 2>/dev/null || break
        sleep 0.2
    done
    kill -KILL -- -$pid 2>/dev/null
    wait $pid 2>/dev/null
    rm -f /tmp/busybox /tmp/memupdate
    has_line "declined ($answer): the operator quit" $W/$answer.out "user quit updating u-boot.bin!"
    expect_eq "declined ($answer): no environment step" 0 "$(grep -c 'update envcrc bakenvcrc' $W/$answer.out)"
    for d in mtd2 mtd7; do same_bytes "declined ($answer): $d byte for byte as before" $W/$d 0 /dev/$d 0 524288; done
    unchanged "declined ($answer): boot loader and both environments unchanged" $W/declined
    expect_eq "declined ($answer): no update journal left" no "$([[ -e /var/runtime/update.journal ]] && echo yes || echo no)"
done

# Boot loader update that rewrites the environment (the second stage asks).
calls=$(loadtools_calls | wc -l)
: >/var/log/update.log
printf 'y\r' | update -local $W/usb u-boot -wait >$W/ub.out 2>&1
expect_eq "boot loader update: exit 0" 0 "$?"
expect_eq "environment rewrite asked for in both stages" 2 "$(grep -c -x 'Image need to update env' $W/ub.out)"
has_line "the first stage leaves the environment to the packaged tool" $W/ub.out \
    "the boot loader environment is left to the packaged tool, which writes the boot loader"
expect_eq "environment rewritten once, by the packaged tool" 1 "$(grep -c 'success to update envcrc bakenvcrc.' $W/ub.out)"
for d in mtd2 mtd7; do
    expect_eq "$d: checksum over 512 KiB" "$(crc_of /dev/$d 4 $((524288 - 4)))" "$(first_word /dev/$d)"
    same_bytes "$d: its own data kept" $W/$d 4 /dev/$d 4 $((524288 - 4))
done
read_back "boot loader read back" $W/img/uboot /dev/mtd1
expect_eq "boot loader update: journal opened by the packaged tool and closed" \
    "yes|no" "$(grep -q 'update journal opened' /var/log/update.log && echo yes || echo no)|$([[ -e /var/runtime/update.journal ]] && echo yes || echo no)"
expect_eq "customization left alone by a boot loader run" "$((calls + 1))" "$(loadtools_calls | wc -l)"

# Boot loader update that needs no rewrite.
cp /dev/mtd2 $W/mtd2.after && cp /dev/mtd7 $W/mtd7.after
package R1222P15
printf 'y\r' | update -local $W/usb u-boot -wait >$W/ub2.out 2>&1
expect_eq "second boot loader update: exit 0" 0 "$?"
expect_eq "no rewrite in either stage" 2 "$(grep -c 'no need to update envcrc bakenvcrc.' $W/ub2.out)"
same_bytes "environment unchanged" $W/mtd2.after 0 /dev/mtd2 0 524288
same_bytes "backup unchanged" $W/mtd7.after 0 /dev/mtd7 0 524288

# A 1 MiB boot loader for the 768 KiB partition, in a package that asks for
# the environment rewrite: the first stage refuses before the rewrite.
head -c $((1024 * 1024)) /dev/urandom >$W/img/uboot
package R1222P14 --no-fit-check
snapshot $W/before /dev/mtd1 /dev/mtd2 /dev/mtd7
run_update $W/big -local $W/usb u-boot -wait
expect_eq "oversized boot loader: the run fails" reboot "$(cat $W/big.rc)"
has_line "oversized boot loader: refused with the room" $W/big.out \
    "update Uboot.bin refused: 1048576 bytes, larger than the partition's good blocks on /dev/mtd1 (room 786432 bytes, 0 bad blocks), nothing erased."
expect_eq "oversized boot loader: no environment rewrite" 0 "$(grep -c 'update envcrc bakenvcrc' $W/big.out)"
unchanged "oversized boot loader: boot loader and both environments unchanged" $W/before

finish
