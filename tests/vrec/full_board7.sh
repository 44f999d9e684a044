#!/bin/bash
# Board 7 (NAND with a slave board): kernel and program requested together
# take their slave images along; "slavekernel" alone writes only the slave
# kernel. Images read back byte for byte, the other partitions unchanged.
#   full_board7.sh VREC_PROBE PKGTOOL
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/update_lib.sh"
PKGTOOL=$2
W=$WORK

install_version
start_servers
fill /dev/mtd1 /dev/mtd3 /dev/mtd6 /dev/mtd9
OTHERS=(/dev/mtd1 /dev/mtd2 /dev/mtd3 /dev/mtd6 /dev/mtd7 /dev/mtd8 /dev/mtd9 /dev/mtd12 /dev/mtd13 /dev/mtd14)
snapshot $W/others "${OTHERS[@]}"

# Slots on board 7: kernel 3, program 4, web 5, slave kernel 12, slave program 13.
package() {
    build_package "$PKGTOOL" $W/pkg$1.bin --slots 14 --image 3=$W/k$1 --image 4=$W/p$1 --image 5=$W/w$1 \
        --image 12=$W/sk$1 --image 13=$W/sp$1
    serve $W/pkg$1.bin
}
for n in 1 2; do
    random_image $W/k$n 4096
    random_image $W/p$n 20480
    random_image $W/w$n 1024
    random_image $W/sk$n 2048
    random_image $W/sp$n 6144
done

echo "# kernel and program, each with its slave image"
package 1
run_update $W/a -tftp 127.0.0.1 uImage program -w
expect_eq "kernel+program: exit status" 0 "$(cat $W/a.rc)"
written "kernel+program: kernel read back" $W/k1 /dev/mtd4
written "kernel+program: program read back" $W/p1 /dev/mtd5
written "kernel+program: slave kernel read back" $W/sk1 /dev/mtd10
written "kernel+program: slave program read back" $W/sp1 /dev/mtd11
unchanged "kernel+program: the other partitions are unchanged" $W/others
expect_eq "kernel+program: one run per kind, each with its slave" \
    "nandwrite -p /dev/mtd4|nandwrite -p /dev/mtd10|nandwrite -p /dev/mtd5|nandwrite -p /dev/mtd11" \
    "$(nand_writes)"
expect_eq "kernel+program: no update record for part of the board" no \
    "$([[ -e /var/runtime/log/update_record.log ]] && echo yes || echo no)"
: >/run/vrec/calls.log

echo "# the slave kernel alone"
package 2
snapshot $W/masters /dev/mtd4 /dev/mtd5 /dev/mtd11
run_update $W/b -tftp 127.0.0.1 slavekernel -w
expect_eq "slave kernel: exit status" 0 "$(cat $W/b.rc)"
written "slave kernel: read back" $W/sk2 /dev/mtd10
unchanged "slave kernel: master kernel, program and slave program untouched" $W/masters
unchanged "slave kernel: the other partitions are unchanged" $W/others
expect_eq "slave kernel: the only write" "nandwrite -p /dev/mtd10" \
    "$(nand_writes)"
has_line "slave kernel: the slave step ran" $W/b.out "update slave uImage......"

finish
