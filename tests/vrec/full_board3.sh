#!/bin/bash
# Board 3 (NOR, one whole-chip device): "all" and the config kind. Every
# image goes through flashcp into /dev/mtd0 at its absolute flash offset
# and reads back from its own partition; the config partition is only
# erased; the other partitions are unchanged. The package is signed by the
# key the recorder trusts. Last, a run killed in its program write, the
# half-written program file system already showing the new version (as a
# NOR recorder's mounts it after the cut): a plain rerun completes it from
# the run's journal.
#   full_board3.sh VREC_PROBE PKGTOOL
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/update_lib.sh"
PKGTOOL=$2
W=$WORK

install_version
start_servers
fill /dev/mtd1 /dev/mtd3 /dev/mtd9
OTHERS=(/dev/mtd1 /dev/mtd2 /dev/mtd7 /dev/mtd8 /dev/mtd9 /dev/mtd12 /dev/mtd13 /dev/mtd14)
snapshot $W/others "${OTHERS[@]}"

trust_new_key "$PKGTOOL" $W/vendor >/dev/null
random_image $W/k 2048
random_image $W/p 8192
random_image $W/w 1024
random_image $W/sk 2048
random_image $W/sp 4096
# Slots as on board 7; the flash offsets are where the partitions start on the chip.
build_package "$PKGTOOL" $W/pkg.bin --slots 14 \
    --image 3=$W/k --flash 3=0x270000 --image 4=$W/p --flash 4=0x570000 --image 5=$W/w --flash 5=0x14e0000 \
    --image 12=$W/sk --flash 12=0x1700000 --image 13=$W/sp --flash 13=0x1a00000 --sign $W/vendor.key
serve $W/pkg.bin
run_update $W/a -tftp 127.0.0.1 all config -w
expect_eq "exit status" 0 "$(cat $W/a.rc)"
has_line "signed by the trusted key" $W/a.out "package signed by trusted key $(awk '{ print $4 }' $W/vendor.pub)."
written "kernel read back" $W/k /dev/mtd4
written "program read back" $W/p /dev/mtd5
written "web resources read back" $W/w /dev/mtd6
written "slave kernel read back" $W/sk /dev/mtd10
written "slave program read back" $W/sp /dev/mtd11
all_ff "config erased" /dev/mtd3 0 0x1d0000
unchanged "the other partitions are unchanged" $W/others
expect_eq "the writes: flashcp into the whole chip at each partition's offset" \
    "0x270000|0x570000|0x14e0000|0x1700000|0x1a00000" \
    "$(grep -o 'flashcp -g [0-9]* -l [0-9]* -o [0-9]* /proc/[0-9]*/fd/[0-9]* /dev/mtd0' $W/a.out | sort -u -k7n |
        awk '{ printf "0x%x\n", $7 }' | paste -sd'|')"
has_line "config only erased" $W/a.out "/tmp/busybox flash_eraseall /dev/mtd3"
has_line "config remounted first (squashfs root)" $W/a.out "remount config mtd as read-only"
expect_eq "update record" "Previous Verion: $INSTALLED_INNER|Upgraded Verion: INNER-NEW" \
    "$(head -n 2 /var/runtime/log/update_record.log | paste -sd'|')"
expect_eq "journal closed" no "$([[ -e /var/runtime/update.journal ]] && echo yes || echo no)"

# A kernel whose FlashOffset leaves its partition is refused before anything
# is erased: over the boot loader (0), over the environment (0x60000), or a
# 4 MiB kernel running from the kernel partition into the program's.
ALL=(/dev/mtd1 /dev/mtd2 /dev/mtd3 /dev/mtd4 /dev/mtd5 /dev/mtd6 /dev/mtd7 /dev/mtd8)
random_image $W/k4 4096
for c in boot:k:0 env:k:0x60000 big:k4:0x270000; do
    IFS=: read -r name img flash <<<"$c"
    # The default board id of the builder is a NAND board: it writes the offset as given.
    build_package "$PKGTOOL" $W/$name.bin --slots 14 --image 3=$W/$img --flash 3=$flash \
        --image 12=$W/sk --flash 12=0x1700000 --sign $W/vendor.key
    snapshot $W/before "${ALL[@]}"
    : >/run/vrec/calls.log
    serve $W/$name.bin
    run_update $W/$name -tftp 127.0.0.1 uImage -w
    expect_eq "kernel at $flash ($name): the run fails" reboot "$(cat $W/$name.rc)"
    expect_eq "kernel at $flash ($name): refused outside its partition" 1 \
        "$(grep -c '^update uImage.bin refused: .* outside the partition of its role (it ends at 0x570000), nothing erased.$' $W/$name.out)"
    expect_eq "kernel at $flash ($name): no flash applet ran" "" "$(grep -e flashcp -e flash_eraseall /run/vrec/calls.log)"
    unchanged "kernel at $flash ($name): every partition unchanged" $W/before
done

# Built for board 3 without --flash, the kernel and the slave kernel go to
# their own partitions.
random_image $W/k2 1024
"$PKGTOOL" build -o $W/noflash.bin --board-id 3 --inner INNER-NEW --pub R1205 --compat "$(cat /proc/board_type)" \
    --slots 14 --image kernel=$W/k2 --image slave-kernel=$W/sk --sign $W/vendor.key >/dev/null
serve $W/noflash.bin
snapshot $W/before /dev/mtd1 /dev/mtd2 /dev/mtd3 /dev/mtd5
run_update $W/noflash -tftp 127.0.0.1 uImage -w
expect_eq "kernel without --flash: exit status" 0 "$(cat $W/noflash.rc)"
written "kernel without --flash: read back from its partition" $W/k2 /dev/mtd4
written "slave kernel without --flash: read back from its partition" $W/sk /dev/mtd10
unchanged "kernel without --flash: boot loader, environment, config and program unchanged" $W/before

echo "# a signed kernel (with the slave kernel the kind takes on this board) from a local directory"
random_image $W/k2 1024
mkdir -p /srv/pkg
build_package "$PKGTOOL" /srv/pkg/Program.bin --slots 14 --image 3=$W/k2 --flash 3=0x270000 \
    --image 12=$W/sk --flash 12=0x1700000 --sign $W/vendor.key
run_update $W/l -local /srv/pkg uImage -w
expect_eq "local: exit status" 0 "$(cat $W/l.rc)"
has_line "local: signed by the trusted key" $W/l.out "package signed by trusted key $(awk '{ print $4 }' $W/vendor.pub)."
written "local: kernel read back" $W/k2 /dev/mtd4

echo "# a run cut off in the program write, completed by a plain rerun"
serve $W/pkg.bin
update flash_eraseall /dev/mtd5 >/dev/null
: >/var/log/update.log
set -m
update -tftp 127.0.0.1 all -w >$W/cut.out 2>&1 &
pid=$!
set +m
for _ in $(seq 3000); do grep -q '^update program' $W/cut.out 2>/dev/null && break; sleep 0.1; done
kill -KILL -- -$pid
wait $pid 2>/dev/null
# The flash applet runs in a process group of its own: let it end. Then what
# the cut takes (RAM), and the version file the torn file system shows.
for _ in $(seq 100); do grep -qs flashcp /proc/[0-9]*/cmdline || break; sleep 0.1; done
rm -f /tmp/Program.bin /tmp/busybox /tmp/memupdate /tmp/update_rate.log
sed -i 's/^PUB: .*/PUB: R1205/' /program/.version
run_update $W/cr -tftp 127.0.0.1 all -w
expect_eq "cut off: the plain rerun completes" 0 "$(cat $W/cr.rc)"
expect_eq "cut off: the rerun says so" 1 \
    "$(grep -c '^completing the interrupted update of R1205 (inner version INNER-NEW, body CRC [0-9]*: ' $W/cr.out)"
expect_eq "cut off: not refused as not newer" 0 "$(grep -c 'not need update' $W/cr.out)"
written "cut off: kernel read back" $W/k /dev/mtd4
written "cut off: program read back" $W/p /dev/mtd5
written "cut off: web resources read back" $W/w /dev/mtd6
expect_eq "cut off: journal closed" no "$([[ -e /var/runtime/update.journal ]] && echo yes || echo no)"

finish
