# Shared by the stand-ins inside the virtual recorder.
VREC_JOB=/run/vrec
# shellcheck source=/dev/null
. "$VREC_JOB/config"

# One line per call: the program's name and its arguments, shell-quoted.
vrec_record() {
    local name=$1
    shift
    { printf '%s' "$name"; (($#)) && printf ' %q' "$@"; printf '\n'; } >>"$VREC_JOB/calls.log"
}

# The /dev node of the MTD partition with the given name, from /proc/mtd.
vrec_mtd_by_name() {
    local line
    while IFS= read -r line; do
        if [[ $line == mtd*": "*" \"$1\"" ]]; then
            printf '/dev/%s\n' "${line%%:*}"
            return 0
        fi
    done </proc/mtd
    return 1
}
