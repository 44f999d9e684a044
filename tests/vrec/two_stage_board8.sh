#!/bin/bash
# Board 8: updates handed to the packaged update tool, here a marked build of
# this tool that records the words it was started with. A damaged package
# under -force runs nothing; an unknown word (-web) goes to the packaged tool
# through the relaunch; the last update is the whole two-stage flow: the
# first stage runs the packaged tool with the encoded request and -loop, the
# second writes and exits without rebooting, the first reports 100, writes
# the update record and reboots (the scenario ends in that reset). The
# relaunch runs on a pseudo-terminal: its download line and flash steps move
# in place, and the progress file rises during the TFTP transfer.
# Before it, a Ctrl-C during the flash writes is held until they are done,
# and the run then reports the update it completed before it ends.
# Then a run killed in its program write (RAM and the version file lost, as a
# power cut leaves a NAND recorder) leaves its journal open: -v names it and
# a plain rerun completes the update without -force and closes it.
# A signed package over HTTP whose transfer the server breaks off mid-kernel
# is resumed by range; its CRC and signature hash go on from the bytes the
# first attempt brought (no pass over the package afterwards), and it is
# written and read back. Served the same way with the rest taken from a
# changed package of the same size, it is refused by its signature before
# the first erase.
#   two_stage_board8.sh VREC_PROBE PKGTOOL MARKED_TOOL
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/update_lib.sh"
PROBE=$1
PKGTOOL=$2
MARKED=$3
W=$WORK
MARK=/tmp/stage2.words
sigterms() { cat /run/vrec/sigterm.log 2>/dev/null | grep -c '^SIGTERM'; }

install_version
start_servers
snapshot $W/targets /dev/mtd4 /dev/mtd6
random_image $W/k 4096
random_image $W/p 16384
random_image $W/w 2048
build_package "$PKGTOOL" $W/good.bin --slots 11 --image 3=$W/k --image 4=$W/p --image 5=$W/w --image 8="$MARKED"
cp $W/good.bin $W/bad.bin
corrupt $W/bad.bin

echo "# forced update of a damaged package: the packaged tool never runs"
serve $W/bad.bin
if start_to_reboot $W/f -tftp 127.0.0.1 all -w -force; then
    has_line "forced: refused" $W/f.out "update check crc failed."
    has_line "forced: the update fails with -4" $W/f.out "err:-4!"
    expect_eq "forced: nothing extracted or run" "no|no" \
        "$([[ -e /tmp/busybox ]] && echo yes || echo no)|$([[ -e $MARK ]] && echo yes || echo no)"
    unchanged "forced: kernel and web partitions untouched" $W/targets
    kill -KILL $TOOL_PID
    wait $TOOL_PID 2>/dev/null
else
    not_ok "forced: the tool announced no reboot" "$(tail -n 5 $W/f.out)"
fi

echo "# an unknown word, damaged package: nothing runs"
run_update $W/u -tftp 127.0.0.1 all -w -web
expect_eq "unknown word, damaged: refused with -4" 252 "$(cat $W/u.rc)"
has_line "unknown word, damaged: message" $W/u.out "update check crc failed."
expect_eq "unknown word, damaged: packaged tool not run" no "$([[ -e $MARK ]] && echo yes || echo no)"

echo "# an unknown word goes to the packaged tool; the run on a terminal"
serve $W/good.bin
: >/var/log/update.log
rm -f /tmp/update_rate.log
# The progress file as a reader polling it sees it.
(while :; do cat /tmp/update_rate.log 2>/dev/null; echo; sleep 0.1; done) >$W/r.rates &
poller=$!
"$PROBE" pty $W/r.tty update -tftp 127.0.0.1 all -w -web
echo $? >$W/r.rc
kill $poller
wait $poller 2>/dev/null
tr '\r' '\n' <$W/r.tty | sed 's/ *$//' >$W/r.out
expect_eq "unknown word: exit status" 0 "$(cat $W/r.rc)"
expect_eq "unknown word: the packaged tool's words" "/tmp/busybox update -local /tmp/ all -w -web -loop" \
    "$(paste -sd' ' $MARK)"
written "unknown word: kernel read back" $W/k /dev/mtd4
written "unknown word: program read back" $W/p /dev/mtd5
written "unknown word: web resources read back" $W/w /dev/mtd6
expect_eq "unknown word: no reboot" 0 "$(sigterms)"
has_line "unknown word: named before the fetch" $W/r.out \
    "unknown word '-web'; asking the package's own update tool"
size=$(stat -c %s $W/good.bin)
expect_eq "terminal: the download line moves in place" yes \
    "$(grep -c '^download: [0-9]* of '"$size"' bytes ([0-9]* %), [0-9.]* MiB/s$' $W/r.out | awk '{print ($1 > 1) ? "yes" : "no"}')"
expect_eq "terminal: and ends complete" 1 \
    "$(grep -c '^download: '"$size"' of '"$size"' bytes (100 %), [0-9.]* MiB/s$' $W/r.out)"
expect_eq "terminal: each flash step of three, erased in place" "[1/3] uImage|[2/3] program|[3/3] activex" \
    "$(grep -o '^\[[0-9]/[0-9]\] [a-zA-Z]*: erase 100 %$' $W/r.out | sed 's/: erase 100 %//' | paste -sd'|')"
has_line "terminal: the erase shown as it goes" $W/r.out "[2/3] program: erase 0 %"
has_line "terminal: the write of a device program shown in its step" $W/r.out "[2/3] program: write 100 %"
# A quiet terminal: the device programs' and the collector stops' own lines
# go to the log; each step's line ends before the next message.
expect_eq "terminal: no line per block or per collector" "0" \
    "$(grep -c -e 'Writing data to block' -e '^kill cmd ' -e 'no process found' $W/r.out)"
expect_eq "terminal: the log has them" "yes|yes" \
    "$(grep -q 'Writing data to block' /var/log/update.log && echo yes || echo no)|$(grep -q 'kill cmd killall -9 jffs2_gcd_mtd0$' /var/log/update.log && echo yes || echo no)"
expect_eq "terminal: each completed step line ends its own line" "0" \
    "$(grep -a -e ': erase 100 %' -e ': write 100 %' $W/r.tty | grep -a -v -c -e $'erase 100 %  \r$' -e $'write 100 %  \r$')"
mtds=$(grep -c '^mtd' /proc/mtd)
has_line "terminal: the collector stops counted in one line" $W/r.out \
    "stopping the flash garbage collectors: $mtds of $mtds"
# During the transfer the file rises from 0 and stays below the first step's 20.
expect_eq "progress file during the download" yes \
    "$(awk 'NF && $1 > 0 && $1 < 20 { n++ } END { print (n > 0) ? "yes" : "no" }' $W/r.rates)"
expect_eq "progress file never falls back" "" \
    "$(awk 'NF { if ($1 < last && $1 != 0) print last " then " $1; last = $1 }' $W/r.rates | head -n 3)"
# Without a terminal the same kind of run shows none of it.
expect_eq "no terminal: no progress lines" "" \
    "$(grep -l -e $'\r' -e '^download: ' -e '^\[[0-9]/[0-9]\] ' $W/u.out $W/f.out 2>/dev/null)"

echo "# a Ctrl-C on the console once the writes began waits for them"
update flash_eraseall /dev/mtd4 >/dev/null
update flash_eraseall /dev/mtd5 >/dev/null
rm -f $MARK /var/runtime/log/update_record.log
# The tool in a process group of its own (job control puts a background job
# in one), as on the console: the signal goes to the whole group, both stages
# and the flash tools they start.
set -m
update -tftp 127.0.0.1 all -w >$W/c.out 2>&1 &
pid=$!
set +m
for _ in $(seq 3000); do grep -q '^Begin write flash' $W/c.out 2>/dev/null && break; sleep 0.1; done
kill -INT -- -$pid
wait $pid && echo 0 >$W/c.rc || echo $? >$W/c.rc
expect_eq "Ctrl-C during the writes: the run ends with the signal" 130 "$(cat $W/c.rc)"
has_line "Ctrl-C during the writes: the console is told" $W/c.out \
    "SIGINT held: the flash writes go on, the update stops when they are done."
has_line "Ctrl-C during the writes: the second stage finished them" $W/c.out "done!"
written "Ctrl-C during the writes: kernel read back" $W/k /dev/mtd4
written "Ctrl-C during the writes: program read back" $W/p /dev/mtd5
written "Ctrl-C during the writes: web resources read back" $W/w /dev/mtd6
expect_eq "Ctrl-C during the writes: no reboot" 0 "$(sigterms)"
# Without a terminal nothing is quieted: the collector stops are echoed as always.
expect_eq "no terminal: the collector stops echoed" yes \
    "$(grep -q '^kill cmd killall -9 jffs2_gcd_mtd0$' $W/c.out && echo yes || echo no)"
# The writes succeeded, so the run says so: both stages' reports, 100, the
# record, the package gone; no failure anywhere.
has_line "Ctrl-C during the writes: the second stage's success line" $W/c.out "update all success!"
has_line "Ctrl-C during the writes: the first stage takes its end as complete" $W/c.out \
    "the packaged update tool completed its update and ended on SIGINT"
has_line "Ctrl-C during the writes: the end explained" $W/c.out \
    "SIGINT came during the flash writes: the update is complete; ending without the reboot."
expect_eq "Ctrl-C during the writes: no failure reported" "" \
    "$(grep -e 'failed' -e 'killed by signal' $W/c.out)"
expect_eq "Ctrl-C during the writes: progress" 100 "$(cat /tmp/update_rate.log)"
expect_eq "Ctrl-C during the writes: update record" "Upgraded Verion: INNER-NEW" \
    "$(grep '^Upgraded' /var/runtime/log/update_record.log 2>/dev/null)"
expect_eq "Ctrl-C during the writes: package removed" no "$([[ -e /tmp/Program.bin ]] && echo yes || echo no)"

echo "# a run cut off in the program write, completed by a plain rerun"
update flash_eraseall /dev/mtd4 >/dev/null
update flash_eraseall /dev/mtd5 >/dev/null
rm -f $MARK
set -m
update -tftp 127.0.0.1 all -w >$W/j.out 2>&1 &
pid=$!
set +m
for _ in $(seq 3000); do grep -q '^update program' $W/j.out 2>/dev/null && break; sleep 0.1; done
kill -KILL -- -$pid
wait $pid 2>/dev/null
# What a power cut takes with it: RAM, and here the program file system with
# its version file (NAND: erased or half written).
for _ in $(seq 100); do pidof nandwrite flash_eraseall >/dev/null || break; sleep 0.1; done
rm -f /tmp/Program.bin /tmp/lnProgram.bin /tmp/busybox /tmp/memupdate /tmp/update_rate.log /program/.version
crc=$(head -c 256 $W/good.bin | tr '\0' '\n' | head -n 1 | cut -d'$' -f4)
described="R1205 (inner version INNER-NEW, body CRC $crc: uImage, program, activex, oem)"
journal="an update of $described was interrupted; the same update run again with that package completes it"
expect_eq "cut off: the journal stays open, -v names it" "$journal" "$(update -v 2>&1 >/dev/null | grep -v '^cannot open the version file')"
run_update $W/jr -tftp 127.0.0.1 all -w
expect_eq "cut off: the plain rerun completes" 0 "$(cat $W/jr.rc)"
has_line "cut off: the rerun says so" $W/jr.out \
    "completing the interrupted update of $described"
expect_eq "cut off: no refusal" 0 "$(grep -c 'check update valid failed.' $W/jr.out)"
expect_eq "cut off: the packaged tool is told to pass the version" "/tmp/busybox update -local /tmp/ all -f -w -loop" \
    "$(paste -sd' ' $MARK)"
written "cut off: kernel read back" $W/k /dev/mtd4
written "cut off: program read back" $W/p /dev/mtd5
written "cut off: web resources read back" $W/w /dev/mtd6
expect_eq "cut off: journal closed after the last read-back" "no|" \
    "$([[ -e /var/runtime/update.journal ]] && echo yes || echo no)|$(update -v 2>&1 >/dev/null | grep -v '^cannot open the version file')"
expect_eq "cut off: no reboot" 0 "$(sigterms)"
install_version

echo "# a signed package over HTTP, its transfer broken off mid-kernel and resumed"
# A trusted key for these two runs only: the others here take unsigned packages.
VENDOR_ID=$(trust_new_key "$PKGTOOL" $W/vendor)
random_image $W/hk 768
random_image $W/hk2 768
random_image $W/hp 1024
random_image $W/hw 256
for v in 1 2; do
    kernel=$W/hk
    [[ $v == 2 ]] && kernel=$W/hk2
    build_package "$PKGTOOL" $W/h$v.unsigned --slots 11 --image 3=$kernel --image 4=$W/hp --image 5=$W/hw --image 8="$MARKED"
    "$PKGTOOL" sign $W/h$v.unsigned --key $W/vendor.key -o $W/h$v.bin >/dev/null
done
# Packages of one size: the second differs from the first in its kernel only.
expect_eq "resumed: the two releases have one size" "$(stat -c %s $W/h1.bin)" "$(stat -c %s $W/h2.bin)"
cut=$((4096 + 300 * 1024 + 17))
url=http://127.0.0.1/cgi-bin/Program.bin
attempt_note() { grep -c "^http attempt 2: $url from byte $cut (attempt 1: " "$1"; }
rm -f $MARK /var/runtime/log/update_record.log
serve_cut $W/h1.bin $W/h1.bin $cut
run_update $W/h -orvane $url all -w
expect_eq "resumed: exit status" 0 "$(cat $W/h.rc)"
expect_eq "resumed: the second attempt from the byte the first ended at" 1 "$(attempt_note $W/h.out)"
has_line "resumed: the rest came as a range answer" $W/h.out "Http breakpoint transmission fails. err is 0/206"
expect_eq "resumed: not started again from byte 0" 0 "$(grep -c 'starting again from byte 0' $W/h.out)"
# The CRC and the signature's hash went on from the first attempt's bytes:
# no pass over the package after the transfer, in either stage.
expect_eq "resumed: both checks counted as the package came in, across the resume" 1 \
    "$(grep -c -F "the package's checks were counted as it came in (body CRC and signature)" $W/h.log)"
expect_eq "resumed: the second stage took the first stage's check of its copy" 1 \
    "$(grep -c -F 'the package copy was checked by the stage that started this one and is unchanged since' $W/h.log)"
expect_eq "resumed: the signature verified by both stages" 2 \
    "$(grep -c -x -F "package signed by trusted key $VENDOR_ID." $W/h.out)"
expect_eq "resumed: the second stage ran" yes "$([[ -e $MARK ]] && echo yes || echo no)"
written "resumed: kernel read back" $W/hk /dev/mtd4
written "resumed: program read back" $W/hp /dev/mtd5
written "resumed: web resources read back" $W/hw /dev/mtd6

echo "# the same, but the server changed the package between the two requests"
rm -f $MARK /tmp/busybox
snapshot $W/resumed /dev/mtd4 /dev/mtd6
: >/run/vrec/calls.log
serve_cut $W/h1.bin $W/h2.bin $cut
run_update $W/hd -orvane $url all -w
expect_eq "changed rest: resumed as before" 1 "$(attempt_note $W/hd.out)"
has_line "changed rest: the signature refuses the glued package" $W/hd.out \
    "package signature check failed: signature does not match the contents (key $VENDOR_ID, file /tmp/Program.bin)."
has_line "changed rest: the update fails with -4" $W/hd.out "err:-4!"
# Every partition's erase and write begins with that line.
expect_eq "changed rest: no erase, no write" "0|0" \
    "$(grep -c '^Begin write flash' $W/hd.out)|$(grep -c -e '^nandwrite' -e '^busybox flash' /run/vrec/calls.log)"
expect_eq "changed rest: the packaged tool neither extracted nor run" "no|no" \
    "$([[ -e /tmp/busybox ]] && echo yes || echo no)|$([[ -e $MARK ]] && echo yes || echo no)"
unchanged "changed rest: kernel and web partitions unchanged" $W/resumed
rm -rf /program/update-keys

echo "# the two-stage update, ending in the reboot"
rm -f $MARK /var/runtime/log/update_record.log
update flash_eraseall /dev/mtd4 >/dev/null
update flash_eraseall /dev/mtd5 >/dev/null
if REBOOT_AFTER=/var/runtime/log/update_record.log start_to_reboot $W/t -tftp 127.0.0.1 all; then
    expect_eq "two-stage: the second stage's words" "/tmp/busybox update -local /tmp/ all -w -loop" \
        "$(paste -sd' ' $MARK 2>/dev/null)"
    has_line "two-stage: first stage hands over" $W/t.out \
        "Launch update cmd (/tmp/busybox update -local '/tmp/' 'all' '-w' -loop)"
    expect_eq "two-stage: the second stage did not reboot" 0 "$(sigterms)"
    has_line "two-stage: first stage reports success" $W/t.out "Update success. System reboot now..."
    expect_eq "two-stage: progress" 100 "$(cat /tmp/update_rate.log)"
    expect_eq "two-stage: update record" "Previous Verion: $INSTALLED_INNER|Upgraded Verion: INNER-NEW" \
        "$(head -n 2 /var/runtime/log/update_record.log | paste -sd'|')"
    written "two-stage: kernel read back" $W/k /dev/mtd4
    written "two-stage: program read back" $W/p /dev/mtd5
else
    not_ok "two-stage: the tool announced no reboot" "$(tail -n 5 $W/t.out)"
fi
finish || exit 1
kill -CONT $TOOL_PID
wait $TOOL_PID
sleep 10
echo "still running after the reboot"
exit 1
