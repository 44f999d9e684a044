#!/bin/bash
# Board 8 (NAND, bad blocks in program and ActiveX): "all" installed from a
# package served over TFTP, then over HTTP, then from a local directory off
# RAM with a packaged tool (copied into /tmp first). Every image is read back
# byte for byte, the partitions the update does not name are unchanged. The
# HTTP package is signed: a recorder without trusted keys takes it as it is.
#   full_board8.sh VREC_PROBE PKGTOOL
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/update_lib.sh"
PKGTOOL=$2
W=$WORK
TOOL=$(readlink -f "$(command -v update)")

install_version
start_servers
fill /dev/mtd1 /dev/mtd3 /dev/mtd7 /dev/mtd8
OTHERS=(/dev/mtd1 /dev/mtd2 /dev/mtd3 /dev/mtd7 /dev/mtd8 /dev/mtd9 /dev/mtd10 /dev/mtd11 /dev/mtd12 /dev/mtd13)
snapshot $W/others "${OTHERS[@]}"

# images LABEL: a kernel of 4 MiB, a program of 24 MiB, web resources of 3 MiB.
images() {
    random_image $W/k$1 4096
    random_image $W/p$1 24576
    random_image $W/w$1 3072
}
check_written() {
    written "$1: kernel read back" $W/k$2 /dev/mtd4
    written "$1: program read back" $W/p$2 /dev/mtd5
    written "$1: web resources read back (bad block skipped)" $W/w$2 /dev/mtd6
    unchanged "$1: the other partitions are unchanged" $W/others
    expect_eq "$1: progress" 100 "$(cat /tmp/update_rate.log)"
    expect_eq "$1: update record" "Previous Verion: $INSTALLED_INNER|Upgraded Verion: INNER-NEW" \
        "$(head -n 2 /var/runtime/log/update_record.log | paste -sd'|')"
    expect_eq "$1: package removed from /tmp" no "$([[ -e /tmp/Program.bin ]] && echo yes || echo no)"
}

echo "# all over TFTP, written by this tool"
images 1
build_package "$PKGTOOL" $W/a.bin --slots 11 --image 3=$W/k1 --image 4=$W/p1 --image 5=$W/w1
serve $W/a.bin
run_update $W/a -tftp 127.0.0.1 all -w
expect_eq "tftp: exit status" 0 "$(cat $W/a.rc)"
check_written tftp 1
expect_eq "tftp: the writer's commands" \
    "nandwrite -p /dev/mtd4|nandwrite -p /dev/mtd5|nandwrite -p /dev/mtd6" \
    "$(nand_writes)"
has_line "tftp: kernel entry echoed" $W/a.out \
    "read FileName:k1, FileLength:4194304, FileOffset: 4096, FlashOffset:0"
: >/run/vrec/calls.log

echo "# all over HTTP, a signed package on a recorder without trusted keys"
images 2
"$PKGTOOL" keygen -o $W/vendor >/dev/null
build_package "$PKGTOOL" $W/b.bin --slots 11 --image 3=$W/k2 --image 4=$W/p2 --image 5=$W/w2 --sign $W/vendor.key
serve $W/b.bin
run_update $W/b -orvane http://127.0.0.1/Program.bin all -w
expect_eq "http: exit status" 0 "$(cat $W/b.rc)"
has_line "http: signatures not checked" $W/b.out "no trusted keys in /program/update-keys/: package signatures are not checked."
check_written http 2

echo "# all from a local directory off RAM, through the packaged tool"
images 3
mkdir -p /srv/pkg
build_package "$PKGTOOL" /srv/pkg/Program.bin --slots 11 --image 3=$W/k3 --image 4=$W/p3 --image 5=$W/w3 \
    --image 8="$TOOL"
cp /srv/pkg/Program.bin $W/c.bin
run_update $W/c -local /srv/pkg all -w
expect_eq "local: exit status" 0 "$(cat $W/c.rc)"
has_line "local: package copied into RAM first" $W/c.out "update relocate /srv/pkg/Program.bin -> /tmp/Program.bin"
has_line "local: second stage started" $W/c.out "Launch update cmd (/tmp/busybox update -local '/tmp' 'all' '-w' -loop)"
expect_eq "local: second stage ran" 1 "$(grep -c 'Start update process: update -local /tmp all -w -loop' $W/c.log)"
check_written local 3
expect_eq "local: the package where it lay is unchanged" same "$(cmp -s /srv/pkg/Program.bin $W/c.bin && echo same)"
expect_eq "local: the packaged tool is the applet host" same "$(cmp -s /tmp/busybox "$TOOL" && echo same)"
expect_eq "local: no second name left" no "$([[ -e /tmp/lnAll.bin ]] && echo yes || echo no)"

finish
