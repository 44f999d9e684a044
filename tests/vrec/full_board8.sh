#!/bin/bash
# Board 8 (NAND, bad blocks in program and ActiveX): "all" installed from a
# package served over TFTP, then over HTTP, then from a local directory off
# RAM with a packaged tool (copied into /tmp first); then an update killed in
# its program write, the reset after it (RAM lost, the program partition no
# longer mounts, so no version file): a plain rerun completes it from the
# run's journal; once that is closed, a reinstall takes -force.
# Every image is read back byte for byte, the partitions the update does not
# name are unchanged.
# The HTTP package is signed: a recorder without trusted keys takes it as it is.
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
# The run reads the kernel command line once, however many images it checks
# and writes: a cat on the PATH counts what the tool's shell commands read.
mkdir -p $W/bin
printf '#!/bin/sh\necho "$*" >>%s\nexec %s "$@"\n' $W/cat.log "$(command -v cat)" >$W/bin/cat
chmod 755 $W/bin/cat
PATH=$W/bin:$PATH run_update $W/a -tftp 127.0.0.1 all -w
expect_eq "tftp: exit status" 0 "$(cat $W/a.rc)"
expect_eq "tftp: the kernel command line read once" 1 "$(grep -c '^/proc/cmdline$' $W/cat.log)"
check_written tftp 1
expect_eq "tftp: the writer's commands" \
    "nandwrite -p /dev/mtd4|nandwrite -p /dev/mtd5|nandwrite -p /dev/mtd6" \
    "$(nand_writes)"
has_line "tftp: kernel entry echoed" $W/a.out \
    "read FileName:k1, FileLength:4194304, FileOffset: 4096, FlashOffset:0"
: >/run/vrec/calls.log

echo "# a second start during a run is refused and leaves the run alone"
# The first run copies itself to /tmp/busybox as applet host once its package
# is in: the second start comes while it is still coming in.
update flash_eraseall /dev/mtd4 >/dev/null
update flash_eraseall /dev/mtd5 >/dev/null
rm -f /var/runtime/log/update_record.log /tmp/busybox
: >/var/log/update.log
update -tftp 127.0.0.1 all -w >$W/t1.out 2>&1 &
first=$!
for ((i = 0; i < 3000; i++)); do
    [[ -s /tmp/Program.bin ]] && grep -q '^Begin to start watch!' $W/t1.out && break
    sleep 0.1
done
ram=$(stat -c %i /tmp/memupdate)
update -tftp 127.0.0.1 all -w >$W/t2.out 2>&1
echo $? >$W/t2.rc
expect_eq "second start: refused" "255|Update is running, please wait." "$(cat $W/t2.rc)|$(cat $W/t2.out)"
expect_eq "second start: the first run's RAM copy left in place" "$ram" "$(stat -c %i /tmp/memupdate)"
expect_eq "second start: the first run still going" yes "$(kill -0 $first 2>/dev/null && echo yes || echo no)"
wait $first
echo $? >$W/t1.rc
expect_eq "second start: the first run succeeds" 0 "$(cat $W/t1.rc)"
check_written "second start: the first run" 1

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
expect_eq "local: package copied into RAM first" 1 \
    "$(grep -c -F "copied the package /srv/pkg/Program.bin into the run's copy" $W/c.log)"
has_line "local: second stage started" $W/c.out "Launch update cmd (/tmp/busybox update -local '/tmp/' 'all' '-w' -loop)"
expect_eq "local: second stage ran" 1 "$(grep -c 'Start update process: update -local /tmp/ all -w -loop' $W/c.log)"
check_written local 3
expect_eq "local: the package where it lay is unchanged" same "$(cmp -s /srv/pkg/Program.bin $W/c.bin && echo same)"
expect_eq "local: the packaged tool is removed when its run ends" no "$([[ -e /tmp/busybox ]] && echo yes || echo no)"
expect_eq "local: no second name left" no "$([[ -e /tmp/lnAll.bin ]] && echo yes || echo no)"

# Images that cannot fit are refused before anything is erased: the target
# partition reads back unchanged, like every other one.
ALL=(/dev/mtd1 /dev/mtd2 /dev/mtd3 /dev/mtd4 /dev/mtd5 /dev/mtd6 /dev/mtd7 /dev/mtd8)
refused() {
    local name=$1 why=$2
    shift 2
    snapshot $W/before "${ALL[@]}"
    : >/run/vrec/calls.log
    serve $W/$name.bin
    run_update $W/$name -tftp 127.0.0.1 "$@" -w
    expect_eq "$name: the run fails" reboot "$(cat $W/$name.rc)"
    expect_eq "$name: refused with the room" 1 "$(grep -c "^update $why" $W/$name.out)"
    expect_eq "$name: nothing erased or written" "" "$(grep -e flash_eraseall -e '^nandwrite' /run/vrec/calls.log)"
    unchanged "$name: every partition unchanged" $W/before
}
echo "# a 9 MiB kernel for the 8 MiB kernel partition"
random_image $W/k9 9216
build_package "$PKGTOOL" $W/big.bin --slots 11 --image 3=$W/k9 --no-fit-check
refused big "uImage.bin refused: 9437184 bytes, larger than the partition's good blocks on /dev/mtd4 (room 8388608 bytes, 0 bad blocks)" uImage
echo "# a web image of 8000 KiB for the ActiveX partition: 8064 KiB, one block bad"
random_image $W/w8 8000
build_package "$PKGTOOL" $W/web.bin --slots 11 --image 3=$W/k1 --image 4=$W/p1 --image 5=$W/w8
refused web "Activex.bin refused: 8192000 bytes, larger than the partition's good blocks on /dev/mtd6 (room 8126464 bytes, 1 bad blocks)" all

# A stale /tmp/busybox whose erase does nothing: the kernel lands on the old
# one's pages, the read-back sees it, every attempt fails and so does the run.
echo "# a stale applet host that does not erase"
printf '#!/bin/sh\n[ "$1" = flash_eraseall ] && exit 0\nexec %s "$@"\n' "$TOOL" >/tmp/busybox
chmod 755 /tmp/busybox
random_image $W/k4 256
build_package "$PKGTOOL" $W/stale.bin --slots 11 --image 3=$W/k4
serve $W/stale.bin
run_update $W/stale -tftp 127.0.0.1 uImage -w
expect_eq "stale: the run fails" reboot "$(cat $W/stale.rc)"
expect_eq "stale: every attempt read back wrong" 10 "$(grep -c '^read back /dev/mtd4: mismatch at image byte' $W/stale.out)"
expect_eq "stale: the kernel counts as not written" 1 "$(grep -c 'update uImage failed\.$' $W/stale.log)"
expect_eq "stale: no success reported" 0 "$(grep -c 'success' $W/stale.out)"
rm -f /tmp/busybox

echo "# killed in the program write, the recorder reset, completed by a plain rerun"
random_image $W/k4 1024
random_image $W/p4 12288
random_image $W/w4 1024
build_package "$PKGTOOL" $W/d.bin --slots 11 --image 3=$W/k4 --image 4=$W/p4 --image 5=$W/w4
serve $W/d.bin
: >/run/vrec/calls.log
set -m  # the run and the writer it starts in a process group of their own
update -tftp 127.0.0.1 all -w >$W/d.out 2>&1 &
run=$!
set +m
for ((i = 0; i < 3000; i++)); do
    grep -q '^nandwrite -p .*/dev/mtd5' /run/vrec/calls.log && break
    sleep 0.1
done
sleep 0.5
kill -KILL -- -$run
wait $run 2>/dev/null
expect_eq "killed: it was writing the program" 1 "$(grep -c '^nandwrite -p .*/dev/mtd5' /run/vrec/calls.log)"
# What the reset loses: RAM, and with a torn program file system the version file.
rm -rf /tmp/memupdate /tmp/busybox /tmp/Program.bin /tmp/update.lock /tmp/update_rate.log /tmp/psResult
rm -f /program/.version
run_update $W/j -tftp 127.0.0.1 all -w
expect_eq "plain rerun: completes the interrupted update" 0 "$(cat $W/j.rc)"
expect_eq "plain rerun: says so" 1 "$(grep -c '^completing the interrupted update of R1205 (inner version INNER-NEW, ' $W/j.out)"
written "plain rerun: kernel read back" $W/k4 /dev/mtd4
written "plain rerun: program read back" $W/p4 /dev/mtd5
written "plain rerun: web resources read back" $W/w4 /dev/mtd6
# The journal closed and still no version file: only -force reinstalls.
run_update $W/e -tftp 127.0.0.1 all -w
expect_eq "reinstall without -force: refused" reboot "$(cat $W/e.rc)"
has_line "reinstall without -force: no version to compare" $W/e.out "check update valid failed."
run_update $W/f -tftp 127.0.0.1 all -w -force
expect_eq "forced reinstall: exit status" 0 "$(cat $W/f.rc)"
has_line "forced reinstall: said why it goes on" $W/f.out \
    "no installed version can be read; forced, the package is judged by the board alone"
written "forced reinstall: kernel read back" $W/k4 /dev/mtd4
written "forced reinstall: program read back" $W/p4 /dev/mtd5
written "forced reinstall: web resources read back" $W/w4 /dev/mtd6
unchanged "forced reinstall: the other partitions are unchanged" $W/others
expect_eq "forced reinstall: progress" 100 "$(cat /tmp/update_rate.log)"

finish
