#!/bin/bash
# Boards 8 and 7 (NAND, 512 KiB environment partitions): the environment
# decision on the device's own files, the rewrite of /dev/mtd2 and /dev/mtd7
# for both sizes checked against gzip's CRC-32, the rerun after a rewrite
# that was cut off, the language configuration and a customization archive
# with the device's identity carried over.
#   bootenv.sh VREC_PROBE
. "$(dirname "$0")/lib.sh"
PROBE=$1
W=$WORK

# same_range NAME FILE DEVICE SKIP COUNT
same_range() { same_bytes "$1" "$2" "$4" "$3" "$4" "$5"; }

# The decision on the device's own boot loader revision (UB58) and board type.
expect_eq "22.14 package asks for the rewrite" "Image need to update env|rc=1" \
    "$("$PROBE" env-need QTMPK715L042D09 R1222P14 2>&1 | paste -sd '|')"
expect_eq "22.15 package on boot loader 58 does not" "rc=0" "$("$PROBE" env-need QTMPK715L042D09 R1222P15 2>&1)"
expect_eq "other firmware does not" "rc=0" "$("$PROBE" env-need QTMPK715L042D0X R1222P14 2>&1)"

# Each copy its own data, valid over 512 KiB as the old boot loader left it.
for d in mtd2 mtd7; do
    random_env $W/$d 524288 524288
    put_env $W/$d /dev/$d
done
for case in "R1222P15 131072" "R1222P14 524288"; do
    read -r pub size <<<"$case"
    expect_eq "rewrite for $size bytes" "rc=0" "$("$PROBE" env-rewrite $pub 2>&1)"
    for d in mtd2 mtd7; do
        expect_eq "$d $size: checksum of bytes 4 to S-1" "$(crc_of /dev/$d 4 $((size - 4)))" "$(first_word /dev/$d)"
        same_range "$d $size: its own data kept" $W/$d /dev/$d 4 $((size - 4))
        same_range "$d $size: bytes from S on untouched" $W/$d /dev/$d $size $((524288 - size))
    done
done
expect_eq "the copies differ from each other" 1 "$(cmp -s /dev/mtd2 /dev/mtd7; echo $?)"

# A rewrite cut off in /dev/mtd2 left it erased, or torn in its erase (first
# block erased, the rest old) or its write (half a block written): the rerun
# rebuilds it from the backup, and both copies pass with the backup's data.
random_env $W/mtd7 524288 524288
put_env $W/mtd7 /dev/mtd7
for damage in erased torn-erase torn-write; do
    case $damage in
    erased) update flash_eraseall /dev/mtd2 >/dev/null ;;
    torn-erase) put_env $W/mtd2 /dev/mtd2 skip=1 seek=1 ;;
    torn-write) put_env $W/mtd7 /dev/mtd2 iflag=count_bytes count=65536 ;;
    esac
    expect_eq "$damage: rerun rebuilds the environment" \
        "Env fails its checksum at 0x20000 and 0x80000 bytes: rebuilt from BakEnv|rc=0" \
        "$("$PROBE" env-rewrite R1222P15 2>&1 | paste -sd '|')"
    for d in mtd2 mtd7; do
        expect_eq "$damage: $d checksum over 128 KiB" "$(crc_of /dev/$d 4 $((131072 - 4)))" "$(first_word /dev/$d)"
        same_range "$damage: $d holds the backup's data" $W/mtd7 /dev/$d 4 $((131072 - 4))
    done
done
# With neither copy intact nothing is written.
update flash_eraseall /dev/mtd2 >/dev/null
put_env $W/mtd7 /dev/mtd7 skip=1 seek=1
cp /dev/mtd7 $W/mtd7.torn
expect_eq "no intact copy: refused" \
    "Env and BakEnv both fail their checksum at 0x20000 and 0x80000 bytes: no intact environment to keep, nothing rewritten|rc=-1" \
    "$("$PROBE" env-rewrite R1222P15 2>&1 | paste -sd '|')"
all_ff "no intact copy: environment still erased" /dev/mtd2 0 524288
same_range "no intact copy: backup as it was" $W/mtd7.torn /dev/mtd7 0 524288

# Language configuration from the capability file.
mkdir -p /var/devcap
printf '<?xml version="1.0"?>\n<DevCap><ACustomCfg SupportLanguage="3,0,0,0"/>\n<Ui><CurLanguage>1</CurLanguage></Ui></DevCap>\n' \
    >/var/devcap/devcap.xml
expect_eq "supported default language" "Get xml language default:1, support:3,0,0,0.|rc=0" \
    "$("$PROBE" language | paste -sd '|')"
expect_eq "configuration loaded" "$(printf '@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3,0,0,0\r\n$$\r\n' | od -c)" \
    "$(od -c </run/vrec/loadtools/CfgInfo.txt)"
expect_eq "configuration file removed" "" "$(ls /tmp/cfginfo.txt 2>/dev/null)"
sed -i 's/<CurLanguage>1/<CurLanguage>2/' /var/devcap/devcap.xml
calls=$(grep -c '^loadtools' /run/vrec/calls.log)
expect_eq "unsupported default language" "Default language(2) is not in support language(3/0/0/0).|rc=0" \
    "$("$PROBE" language | paste -sd '|')"
expect_eq "nothing loaded for it" "$calls" "$(grep -c '^loadtools' /run/vrec/calls.log)"

# A customization archive: the device's serial number and MAC address
# replace the vendor's, every piece reaches its tool, members outside oem/
# stay packed.
printf 'VENDOR:acme\nDEVICE_SERIAL_NUMBER:VENDOR-SN\nMAC_ADDRESS:ff:ff:ff:ff:ff:ff\nMODEL:X1\n' >$W/manuinfo.txt
printf 'CFG:1\r\n' >$W/cfginfo.txt
head -c 3000 /dev/urandom >$W/logo
head -c 5000 /dev/urandom >$W/res
echo EVIL >$W/evil
printf 'ORIGINAL' >/tmp/busybox
"$PROBE" zip $W/custom.zip oem/ oem/manuinfo.txt=$W/manuinfo.txt oem/cfginfo.txt=$W/cfginfo.txt \
    oem/bootlogo_non.gz=$W/logo oem/res.zip=$W/res busybox=$W/evil
expect_eq "customization applied" "rc=0" "$("$PROBE" custom $W/custom.zip | tail -n 1)"
expect_eq "identity carried over" "VENDOR:acme
DEVICE_SERIAL_NUMBER:$(sed -n 's/^DEVICE_SERIAL_NUMBER://p' /proc/nvram)
MAC_ADDRESS:$(sed -n 's/^MAC_ADDRESS://p' /proc/nvram)
MODEL:X1" "$(cat /run/vrec/loadtools/ManuInfo.txt)"
same_bytes "configuration information loaded" $W/cfginfo.txt 0 /run/vrec/loadtools/CfgInfo.txt 0 7
same_bytes "boot logo written" $W/logo 0 /run/vrec/flash_tool/bootlogo_non.gz 0 3000
mkdir -p $W/res.out && tar xzf /run/vrec/flash_tool/res_compress.tar.gz -C $W/res.out
same_bytes "resources packed and written" $W/res 0 $W/res.out/res.zip 0 5000
expect_eq "member outside oem/ not unpacked" ORIGINAL "$(cat /tmp/busybox)"

# Archives unzip would stop and ask about are refused before it runs, and it
# never reads the console: standard input here is a pipe nobody writes.
# One file under two names, and members that unpack to more than /tmp holds
# (/tmp filled up to 3 MiB, an 8 MiB member deflated to a few KiB). The last
# declares 100 bytes for that member: the room check passes it, the unpack
# stops at the 100th byte and removes what it wrote.
calls=$(wc -l </run/vrec/calls.log)
printf 'VENDOR:evil\n' >$W/evil.txt
"$PROBE" zip $W/dup1.zip oem/ oem/manuinfo.txt=$W/manuinfo.txt oem//manuinfo.txt=$W/evil.txt
"$PROBE" zip $W/dup2.zip oem/ oem/manuinfo.txt=$W/manuinfo.txt oem/./manuinfo.txt=$W/evil.txt
head -c 8388608 /dev/zero | gzip -c >$W/big.gz
"$PROBE" zip $W/big.zip oem/ oem/manuinfo.txt=$W/manuinfo.txt "oem/res.zip~=$W/big.gz"
"$PROBE" zip $W/liar.zip oem/ oem/manuinfo.txt=$W/manuinfo.txt "oem/res.zip~100=$W/big.gz"
free_kib=$(df -k /tmp | awk 'NR == 2 {print $4}')
mkfifo $W/console
sleep 600 >$W/console &
silent=$!
for archive in dup1 dup2 big liar; do
    rm -rf /tmp/oem
    [[ $archive == big || $archive == liar ]] && dd if=/dev/zero of=/tmp/filler bs=1M count=$((free_kib / 1024 - 3)) 2>/dev/null
    : >/var/log/update.log
    expect_eq "$archive: refused without waiting" "rc=-1" "$(timeout 60 "$PROBE" custom $W/$archive.zip <$W/console | tail -n 1)"
    expect_eq "$archive: unpack failed" 1 "$(grep -c "tar file $W/$archive.zip failed." /var/log/update.log)"
    expect_eq "$archive: nothing unpacked" "" "$(ls /tmp/oem 2>/dev/null)"
    rm -f /tmp/filler
done
kill $silent
expect_eq "refused archives: no tool called" "$calls" "$(wc -l </run/vrec/calls.log)"

finish
