# Shared by the writer scenarios: the probe run with its log, and the flash
# commands the device programs recorded since a mark.
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
export VREC_PROBE_LOG=$WORK/probe.log
# The applet host the dispatcher sets up before the first write.
cp "$(command -v update)" /tmp/busybox

MARK=0
mark() { MARK=$(wc -l </run/vrec/calls.log); }
# The flash commands recorded since the mark (the client tools and killall left out).
calls() { tail -n +$((MARK + 1)) /run/vrec/calls.log | grep -e '^nandwrite' -e '^busybox flash'; }
# probe OUTPREFIX ARGS...: the probe's output (its rc line last) and its log
probe() {
    local p=$1
    shift
    : >"$VREC_PROBE_LOG"
    "$PROBE" "$@" >"$p.out" 2>&1
    cp "$VREC_PROBE_LOG" "$p.log"
}
rc_of() { tail -n 1 "$1.out"; }
