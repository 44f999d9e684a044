#!/bin/bash
# Board 8 (NAND): the flash writers on real MTD for the root file system the
# recorder booted with: the command chosen per partition (from the call log)
# and the bytes read back. With "full" also the failures, the file writer and
# the single-image load over TFTP and FTP.
#   writer_nand.sh ROOT PROBE PKGTOOL [full]     ROOT: yaffs2, jffs2, squashfs or none
. "$(dirname "$0")/writer_lib.sh"
ROOT=$1 PROBE=$2 PKGTOOL=$3 FULL=${4:-}
HERE=$(cd "$(dirname "$0")" && pwd)
W=$WORK

# oob_image FILE PAGES: pages of 2048 random bytes, each followed by 64 bytes of 0xff
oob_image() { python3 -c "import os,sys; sys.stdout.buffer.write(b''.join(os.urandom(2048)+b'\xff'*64 for _ in range($2)))" >"$1"; }
# same_pages NAME FILE FILE_SKIP DEVICE PAGES: the page data of an out-of-band image
same_pages() {
    if python3 - "$2" "$3" "$4" "$5" <<'EOF'; then ok "$1"; else not_ok "$1" "page data differs"; fi
import sys
src = open(sys.argv[1], 'rb').read()[int(sys.argv[2]):]
dev = open(sys.argv[3], 'rb').read(int(sys.argv[4]) * 2048)
sys.exit(0 if all(dev[i*2048:(i+1)*2048] == src[i*2112:i*2112+2048] for i in range(int(sys.argv[4]))) else 1)
EOF
}
# dirty DEVICE BYTES: something other than erased flash at the start
dirty() {
    head -c "$2" /dev/urandom >$W/dirt
    update flash_eraseall "$1" >/dev/null
    /usr/sbin/nandwrite -p "$1" $W/dirt >/dev/null 2>&1
}

head -c $((1024 * 1024)) /dev/urandom >$W/kernel
oob_image $W/program 96
oob_image $W/web 60
head -c 131072 /dev/urandom >$W/uboot
PKG=$W/Program.bin
"$PKGTOOL" build -o $PKG --inner V5.0.1.251220 --pub R1205P01 --compat VREC-NVR-B8 \
    --image 0=$W/uboot --at 0=0x8000 --image 3=$W/kernel --at 3=0x40000 \
    --image 4=$W/program --at 4=0x140000 --image 5=$W/web --at 5=0x180000 >/dev/null
PROGRAM_LEN=$((96 * 2112)) WEB_LEN=$((60 * 2112))

# Kernel: a page write whatever the root; the erase leaves nothing of what was there.
dirty /dev/mtd4 $((2 * 1024 * 1024))
mark
probe $W/k write-flash 8 /dev/mtd4 $PKG 0x40000 0x100000 0
expect_eq "$ROOT kernel: result" "rc=0" "$(rc_of $W/k)"
expect_eq "$ROOT kernel: page write" "nandwrite -p /dev/mtd4 -g 262144 -l 1048576 -m $PKG" "$(calls)"
same_bytes "$ROOT kernel read back" $W/kernel 0 /dev/mtd4 0 1048576
all_ff "$ROOT kernel: the rest erased" /dev/mtd4 1048576 1048576
expect_eq "$ROOT kernel: messages" "Begin write flash, mtd:/dev/mtd4
/tmp/busybox flash_eraseall /dev/mtd4
/usr/sbin/nandwrite -p /dev/mtd4 -g 262144 -l 1048576 -m $PKG
Write flash over." "$(grep -e '^Begin' -e '^/' -e '^Write' $W/k.out)"

# Program and ActiveX: out-of-band data on a yaffs2 root, page writes otherwise.
for part in program:5:0x140000:$PROGRAM_LEN:96 web:6:0x180000:$WEB_LEN:60; do
    IFS=: read -r name mtd at len pages <<<"$part"
    mark
    probe $W/$name write-flash 8 /dev/mtd$mtd $PKG $at $len 0
    expect_eq "$ROOT $name: result" "rc=0" "$(rc_of $W/$name)"
    if [[ $ROOT == yaffs2 ]]; then
        expect_eq "$ROOT $name: out-of-band write" "nandwrite -o /dev/mtd$mtd -g $((at)) -l $len -m $PKG" "$(calls)"
        expect_eq "$ROOT $name: marker" 1 "$(grep -c -x MTD_PROGRAM $W/$name.out)"
        same_pages "$ROOT $name page data read back" $W/$name 0 /dev/mtd$mtd $pages
    else
        expect_eq "$ROOT $name: page write" "nandwrite -p /dev/mtd$mtd -g $((at)) -l $len -m $PKG" "$(calls)"
        expect_eq "$ROOT $name: no marker" 0 "$(grep -c MTD_ $W/$name.out)"
        same_bytes "$ROOT $name read back" $W/$name 0 /dev/mtd$mtd 0 $len
    fi
done

# Boot loader: the boot-loader writer on a UBI root, a page write otherwise.
mark
probe $W/ub write-flash 8 /dev/mtd1 $PKG 0x8000 131072 0
expect_eq "$ROOT boot loader: result" "rc=0" "$(rc_of $W/ub)"
if [[ $ROOT == none ]]; then
    expect_eq "$ROOT boot loader: writer" "nandwrite_mboot -g 32768 -l 131072 -m $PKG" "$(calls)"
    expect_eq "$ROOT boot loader: marker" 1 "$(grep -c -x MTD_BOOTLOAD $W/ub.out)"
else
    expect_eq "$ROOT boot loader: page write" "nandwrite -p /dev/mtd1 -g 32768 -l 131072 -m $PKG" "$(calls)"
fi
same_bytes "$ROOT boot loader read back" $W/uboot 0 /dev/mtd1 0 131072

# Config: erased only, or on a UBI root /var/runtime emptied and the partition left alone.
dirty /dev/mtd3 131072
mkdir -p /var/runtime/log && echo keep >/var/runtime/log/x
mark
probe $W/cfg write-flash 8 /dev/mtd3 $PKG 0 0 0
expect_eq "$ROOT config: result" "rc=0" "$(rc_of $W/cfg)"
expect_eq "$ROOT config: no write" "" "$(calls)"
if [[ $ROOT == none ]]; then
    expect_eq "$ROOT config: /var/runtime emptied" "" "$(ls -A /var/runtime)"
    same_bytes "$ROOT config: partition untouched" $W/dirt 0 /dev/mtd3 0 131072
    expect_eq "$ROOT config: messages" "Begin write flash, mtd:/dev/mtd3
rm -rf /var/runtime/*." "$(cat $W/cfg.out | head -n -1)"
else
    all_ff "$ROOT config erased" /dev/mtd3 0 262144
    expect_eq "$ROOT config: runtime kept" keep "$(cat /var/runtime/log/x)"
    expect_eq "$ROOT config: over" 1 "$(grep -c -x 'Write flash over.' $W/cfg.out)"
fi

if [[ $FULL != full ]]; then
    finish
    exit
fi

# ---- Failures.

# A package path the runner turns down (one word of 64 characters): refused
# before the erase, the partition as it was.
LONG=$W/$(printf 'd%.0s' $(seq $((64 - ${#W} - 1 - 12))))/Program.bin
mkdir -p "$(dirname "$LONG")" && ln "$PKG" "$LONG"
dirty /dev/mtd4 131072
mark
probe $W/long write-flash 8 /dev/mtd4 "$LONG" 0x40000 0x100000 0
expect_eq "long package path: ${#LONG} characters" 64 ${#LONG}
expect_eq "long package path: result" "rc=-1" "$(rc_of $W/long)"
expect_eq "long package path: no write started" "" "$(calls)"
expect_eq "long package path: messages" "Invalid argument: arg num 8 arg len 64
Write flash refused, nothing erased." "$(grep -e '^Invalid' -e '^Write' $W/long.out)"
same_bytes "long package path: kernel as before" $W/dirt 0 /dev/mtd4 0 131072

# A write beyond the partition fails every time: ten attempts, each retry on
# blocks erased again.
mark
SECONDS=0
probe $W/fail write-flash 8 /dev/mtd4 $PKG 0 $((16 * 1024 * 1024)) 0
expect_eq "failing write: result" "rc=-1" "$(rc_of $W/fail)"
want=$(for i in 0 1 2 3 4 5 6 7 8 9; do echo "NAND flash write failed[$i]."; done; echo "NAND flash write final failed.")
expect_eq "failing write: ten numbered messages and the final one" "$want" "$(grep '^NAND flash write' $W/fail.out)"
expect_eq "failing write: logged too" "$want" "$(grep -o 'NAND flash write.*' $W/fail.log)"
expect_eq "failing write: ten attempts of the same command" "10 1" \
    "$(calls | wc -l) $(calls | sort -u | wc -l)"
expect_eq "failing write: nine pauses" 1 "$((SECONDS >= 9))"
expect_eq "failing write: an erase before each retry" 9 "$(grep -c 'erasing /dev/mtd4 again before write attempt' $W/fail.log)"
expect_eq "failing write: never over" 0 "$(grep -c 'Write flash over' $W/fail.out)"
expect_eq "failing write: one line names the device, the last result and the command" 1 \
    "$(grep -c '^writing /dev/mtd4 failed 10 times, last: exit status [0-9]* from "/usr/sbin/nandwrite ' $W/fail.out)"

# An erase that fails: a command's failure (-1), its exit status in the log, no write.
mark
probe $W/er write-flash 8 /dev/mtd99 $PKG 0x40000 0x100000 0
expect_eq "failing erase: a command's failure" "rc=-1" "$(rc_of $W/er)"
expect_eq "failing erase: no write" "" "$(calls)"
expect_eq "failing erase: logged with its code" 1 "$(grep -c 'Erase flash failed, err=1$' $W/er.log)"
expect_eq "failing erase: echoed without it" "1 0" \
    "$(grep -c -x 'Erase flash failed.' $W/er.out) $(grep -c 'err=' $W/er.out)"
expect_eq "failing erase: the added line names the device and the command" 1 \
    "$(grep -c -x 'erasing /dev/mtd99 failed: exit status 1 from "/tmp/busybox flash_eraseall /dev/mtd99"' $W/er.out)"

# The file writer: the system busybox erases, the partition device is written.
dirty /dev/mtd4 $((2 * 1024 * 1024))
mark
probe $W/file write-file 8 /dev/mtd4 $W/kernel 0 1048576 0
expect_eq "file writer: result" "rc=0" "$(rc_of $W/file)"
expect_eq "file writer: commands" "busybox flash_eraseall /dev/mtd4
nandwrite -p /dev/mtd4 -g 0 -l 1048576 -m $W/kernel" "$(calls)"
same_bytes "file writer read back" $W/kernel 0 /dev/mtd4 0 1048576
all_ff "file writer: the rest erased" /dev/mtd4 1048576 1048576

# ---- The single-image load.

ip link set lo up
ip addr add 127.0.0.2/8 dev lo 2>/dev/null
SRV=$W/srv
mkdir -p $SRV/images/new
head -c 524288 /dev/urandom >$SRV/uImage
head -c 300000 /dev/urandom >$SRV/images/new/uImage
SERVER=
# start_server tcp|udp PORT COMMAND...: started in the background, waited for
# until the port is bound (a Python server takes seconds to start here).
start_server() {
    local table=/proc/net/$1 port
    port=$(printf ':%04X ' "$2")
    shift 2
    "$@" >/dev/null 2>&1 &
    SERVER=$!
    for _ in $(seq 100); do
        grep -q "$port" $table && return
        sleep 0.2
    done
    echo "server did not come up: $*"
}
stop_server() {
    kill $SERVER 2>/dev/null
    wait $SERVER 2>/dev/null
}
# The client tools through a wrapper that counts the attempts.
mkdir -p $W/bin
TFTP=$(command -v tftp)
printf '#!/bin/sh\necho x >>%s\nexec %s "$@"\n' $W/tftp.count "$TFTP" >$W/bin/tftp
chmod +x $W/bin/tftp
attempts() { wc -l <$W/tftp.count; }
load_image() {
    : >$W/tftp.count
    PATH=$W/bin:$PATH probe "$@"
}

start_server udp 69 in.tftpd -4 -L -s -a 127.0.0.1:69 -B 65464 $SRV
mark
load_image $W/lt load-image 8 -tftp 127.0.0.1 uImage -debug
expect_eq "tftp load: result" "rc=0" "$(rc_of $W/lt)"
# A busy host can time an attempt out, and the load then tries again: the
# attempts are the failures the load logged plus the one that was done.
expect_eq "tftp load: attempts, all failed but the last as the log says" \
    "$(($(grep -c -F 'load image file failed! please try again!' $W/lt.log) + 1))|1" \
    "$(attempts)|$(grep -c -F 'loading done!' $W/lt.log)"
expect_eq "tftp load: block size 8192 into /tmp/uImage at every attempt" "$(attempts)" \
    "$(grep -c -F "loading cmd: mkdir -p /tmp; tftp -g -r 'uImage' -l /tmp/uImage '127.0.0.1' -b 8192" $W/lt.log)"
expect_eq "tftp load: the file writer" "busybox flash_eraseall /dev/mtd4
nandwrite -p /dev/mtd4 -g 0 -l 524288 -m /tmp/uImage" "$(calls)"
same_bytes "tftp load read back" $SRV/uImage 0 /dev/mtd4 0 524288
expect_eq "tftp load: progress" 40 "$(cat /tmp/update_rate.log)"

# The config kind cannot be loaded: refused before any download.
mark
load_image $W/lc load-image 8 -tftp 127.0.0.1 config -debug
expect_eq "config kind: refused" "rc=-1" "$(rc_of $W/lc)"
expect_eq "config kind: message" "not support this type, please check you param!" "$(head -n 1 $W/lc.out)"
expect_eq "config kind: nothing fetched or written" "0|0|" "$(attempts)|$(grep -c 'loading' $W/lc.log)|$(calls)"

# A file the server does not have: three attempts, the partition untouched.
dirty /dev/mtd6 131072
mark
load_image $W/lm load-image 8 -tftp 127.0.0.1 activex.img -debug
expect_eq "missing image: result" "rc=-1" "$(rc_of $W/lm)"
expect_eq "missing image: message" 1 "$(grep -c -x 'load image file failed! please try again!' $W/lm.out)"
expect_eq "missing image: nothing erased or written" "" "$(calls)"
same_bytes "missing image: ActiveX as before" $W/dirt 0 /dev/mtd6 0 131072
expect_eq "missing image: three attempts" 3 "$(attempts)"

# The write command exits 4 in every attempt: the load fails as a failure
# (-1), not as the failed download that 4 stands for, and the log says where
# it came from.
printf '#!/bin/sh\nexit 4\n' >$W/nandwrite-4
chmod +x $W/nandwrite-4
mount --bind $W/nandwrite-4 /usr/sbin/nandwrite
load_image $W/l4 load-image 8 -tftp 127.0.0.1 uImage -debug
umount /usr/sbin/nandwrite
expect_eq "write exits 4: result" "rc=-1" "$(rc_of $W/l4)"
expect_eq "write exits 4: its status named" 1 \
    "$(grep -c '^writing /dev/mtd4 failed 10 times, last: exit status 4 from "/usr/sbin/nandwrite ' $W/l4.out)"
expect_eq "write exits 4: the origin logged" 1 \
    "$(grep -c -F 'the load failed: write the flash: answered -1 (code -1)' $W/l4.log)"

# The program partition's writer takes each page with its out-of-band bytes
# from the image: an image of page data only is refused before the erase.
head -c 300000 /dev/urandom >$SRV/program.img
dirty /dev/mtd5 131072
mark
load_image $W/lp load-image 8 -tftp 127.0.0.1 program.img -debug
expect_eq "image without OOB data: refused" "rc=-1" "$(rc_of $W/lp)"
expect_eq "image without OOB data: the reason" 1 \
    "$(grep -c -x 'update /tmp/program.img refused: 300000 bytes are not whole pages of 2112 bytes (each page with its out-of-band bytes, as /usr/sbin/nandwrite writes them to /dev/mtd5), nothing erased.' $W/lp.out)"
expect_eq "image without OOB data: nothing erased or written" "" "$(calls)"
same_bytes "image without OOB data: program as before" $W/dirt 0 /dev/mtd5 0 131072
cp $W/program $SRV/program.img
mark
load_image $W/lo load-image 8 -tftp 127.0.0.1 program.img -debug
expect_eq "image of whole OOB pages: result" "rc=0" "$(rc_of $W/lo)"
expect_eq "image of whole OOB pages: the file writer" "busybox flash_eraseall /dev/mtd5
nandwrite -o /dev/mtd5 -g 0 -l $PROGRAM_LEN -m /tmp/program.img" "$(calls)"
same_pages "image of whole OOB pages read back" $W/program 0 /dev/mtd5 96
stop_server

# A server that answers only the third request, with a remote directory.
start_server udp 69 python3 "$HERE/../lib/servers.py" --tftp-refuser $SRV 2
SECONDS=0
load_image $W/l3 load-image 8 -tftp 127.0.0.1 -path images/new uImage -debug
expect_eq "third attempt: result" "rc=0" "$(rc_of $W/l3)"
expect_eq "third attempt: three attempts" 3 "$(attempts)"
expect_eq "third attempt: after two pauses" 1 "$((SECONDS >= 2))"
expect_eq "third attempt: done once" 1 "$(grep -c 'loading done!' $W/l3.log)"
expect_eq "third attempt: remote path" 1 "$(grep -c -F "tftp -g -r 'images/new/uImage' -l /tmp/uImage" $W/l3.log)"
same_bytes "third attempt read back" $SRV/images/new/uImage 0 /dev/mtd4 0 300000
stop_server

# FTP, the password never logged.
start_server tcp 21 python3 -m pyftpdlib -i 127.0.0.1 -p 21 -u tester -P 's3cret pw' -d $SRV
load_image $W/lf load-image 8 -ftp 127.0.0.1 -u tester -p 's3cret pw' uImage -debug
expect_eq "ftp load: result" "rc=0" "$(rc_of $W/lf)"
expect_eq "ftp load: password masked" "1 0" \
    "$(grep -c -F "ftpget -u 'tester' -p ****" $W/lf.log) $(grep -c 's3cret' $W/lf.log $W/lf.out | awk -F: '{s+=$2} END {print s}')"
same_bytes "ftp load read back" $SRV/uImage 0 /dev/mtd4 0 524288
stop_server

# Nothing is fetched from a local directory: without its image file the
# partition is not erased.
mark
load_image $W/ll load-image 8 -local /mnt uImage -debug
expect_eq "local load: refused" "rc=-1" "$(rc_of $W/ll)"
expect_eq "local load: nothing erased" "" "$(calls)"
expect_eq "local load: message" 1 "$(grep -c -x 'image file (none) is missing or empty' $W/ll.out)"

# The tool's own command line, which waits instead of rebooting.
start_server udp 69 in.tftpd -4 -L -s -a 127.0.0.1:69 -B 65464 $SRV
dirty /dev/mtd4 131072
run_applet $W/cli update -tftp 127.0.0.1 uImage -debug -wait
expect_eq "update -debug: exit status" 0 "$(cat $W/cli.rc)"
same_bytes "update -debug read back" $SRV/uImage 0 /dev/mtd4 0 524288
stop_server

finish
