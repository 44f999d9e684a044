#!/bin/bash
# Board 8 booted with a yaffs2 command line: the probes, then the reboot
# sequence of the tool (three SIGTERMs to init, then 'r' into /proc/rmc/test),
# which the harness must report as a reset with three recorded SIGTERMs.
#   reset_board8.sh VREC_PROBE
. "$(dirname "$0")/lib.sh"
PROBE=$1

expect_eq "probes: yaffs2 root" "yaffs2=0 jffs2=-1 squashfs=-1 ubi=-1 count=14" "$("$PROBE" probes)"
expect_eq "/tmp/reboot is there" yes "$([[ -x /tmp/reboot ]] && echo yes)"
finish || exit 1

for pause in 0.2 0.2 0.2; do
    sleep $pause
    sync
    kill -TERM 1
done
echo r >/proc/rmc/test
sleep 10
echo "still running after the reset request"
exit 1
