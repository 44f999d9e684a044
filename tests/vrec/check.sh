#!/bin/bash
# Runs one scenario in the virtual recorder and judges it from the host.
#   check.sh OUT_DIR [--status N] [--sigterms N] VREC_RUN_ARGS... -- SCENARIO ARGS...
# Passes when vrec/run ends with the expected status (0 unless given) and,
# with --sigterms, when init recorded that many SIGTERMs. The console is
# printed either way.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
OUT=$1
shift
want_status=0 want_sigterms=
while (($#)); do
    case $1 in
    --status) want_status=$2; shift 2 ;;
    --sigterms) want_sigterms=$2; shift 2 ;;
    *) break ;;
    esac
done
rm -rf "$OUT"
"$REPO/vrec/run" --quiet --out "$OUT" "$@"
status=$?
tr -d '\r' <"$OUT/console.log" 2>/dev/null
fail=0
if [[ $status != "$want_status" ]]; then
    echo "check: vrec/run ended with $status ($(cat "$OUT/result" 2>/dev/null)), expected $want_status"
    fail=1
fi
if [[ -n $want_sigterms ]]; then
    got=$(grep -c '^SIGTERM' "$OUT/sigterm.log" 2>/dev/null)
    if [[ ${got:-0} != "$want_sigterms" ]]; then
        echo "check: init recorded ${got:-0} SIGTERMs, expected $want_sigterms"
        fail=1
    fi
fi
if [[ $want_status != 0 ]] && ! grep -q ' passed, 0 failed' "$OUT/console.log"; then
    echo "check: the scenario's own checks did not all pass"
    fail=1
fi
exit $fail
