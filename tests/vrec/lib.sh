# Checks for the scenarios that run inside the virtual recorder. Each check
# prints "ok" or "not ok"; the scenario ends with the count line and fails
# when any check failed.
PASSED=0
FAILED=0
WORK=$(mktemp -d /tmp/scenario.XXXXXX)

ok() { PASSED=$((PASSED + 1)); echo "ok - $1"; }
not_ok() {
    FAILED=$((FAILED + 1))
    echo "not ok - $1"
    shift
    for line in "$@"; do echo "#   $line"; done
}

# expect_eq NAME EXPECTED ACTUAL
expect_eq() {
    if [[ $2 == "$3" ]]; then ok "$1"; else not_ok "$1" "expected: $(printf %q "$2")" "actual:   $(printf %q "$3")"; fi
}

# run_applet OUTPREFIX CMD...: stdout, stderr and status into OUTPREFIX.{out,err,rc}
run_applet() {
    local p=$1
    shift
    "$@" >"$p.out" 2>"$p.err"
    echo $? >"$p.rc"
}

# The last progress line of a given label in an applet's standard output.
last_progress() { tr '\r' '\n' <"$1" | grep "^$2" | tail -n 1; }

# same_bytes NAME FILE FILE_SKIP DEVICE DEVICE_SKIP COUNT
same_bytes() {
    if cmp -s -n "$6" -i "$3:$5" "$2" "$4"; then ok "$1"; else not_ok "$1" "$(cmp -n "$6" -i "$3:$5" "$2" "$4" 2>&1)"; fi
}

# all_ff NAME DEVICE SKIP COUNT: the range reads as erased flash.
all_ff() {
    local n
    n=$(dd if="$2" bs=64K iflag=skip_bytes,count_bytes skip="$3" count="$4" 2>/dev/null | tr -d '\377' | wc -c)
    if [[ $n == 0 ]]; then ok "$1"; else not_ok "$1" "$n bytes are not 0xff"; fi
}

# crc_of DEVICE SKIP COUNT: the CRC-32 of the range as gzip's trailer gives it,
# in hex bytes of little-endian order, as an environment copy stores it.
crc_of() {
    dd if="$1" bs=4K iflag=skip_bytes,count_bytes skip="$2" count="$3" 2>/dev/null | gzip -c | tail -c 8 | head -c 4 |
        od -An -tx1 | tr -d ' \n'
}
# The first four bytes of a device in hex.
first_word() { dd if="$1" bs=4 count=1 2>/dev/null | od -An -tx1 | tr -d ' \n'; }

# random_env FILE SIZE VALID_AT: SIZE random bytes whose first four hold the
# CRC-32 of bytes 4 to VALID_AT - 1, as a boot loader leaves an environment
# copy valid at VALID_AT bytes.
random_env() {
    head -c "$2" /dev/urandom >"$1"
    # Through a file: from a pipe dd may take fewer than four bytes in its one
    # read (printf writes up to a newline byte first).
    printf "$(crc_of "$1" 4 $(($3 - 4)) | sed 's/../\\x&/g')" >"$1.crc"
    dd if="$1.crc" of="$1" bs=4 count=1 conv=notrunc 2>/dev/null
    rm -f "$1.crc"
}
# put_env FILE DEVICE [DD_OPTION...]: the device erased (flash takes no write
# over old data), then the file or the part the options select written.
put_env() {
    local file=$1 dev=$2
    shift 2
    update flash_eraseall "$dev" >/dev/null && dd if="$file" of="$dev" bs=128K "$@" 2>/dev/null
}

# corrupt FILE: its last byte changed (the end of a package's body). Shell
# tools only: the ARM recorder has no Python.
corrupt() {
    local size last
    size=$(stat -c %s "$1")
    last=$(od -An -tu1 -j $((size - 1)) -N1 "$1" | tr -d ' ')
    printf "\\$(printf %03o $((last ^ 255)))" | dd of="$1" bs=1 seek=$((size - 1)) conv=notrunc 2>/dev/null
}

# The recorder's chip is NAND (nandsim) rather than NOR-like RAM (mtdram).
flash_is_nand() { [[ $(</sys/class/mtd/mtd0/type) == nand ]]; }

# partition_checksums NAME...: "mtdN checksum" of every partition but the whole
# chip, the config partition (a live file system) and the partitions named
# (shell patterns).
partition_checksums() {
    local line dev name skip p
    while IFS= read -r line; do
        [[ $line == mtd* ]] || continue
        dev=${line%%:*} name=${line##* } name=${name//\"/} skip=0
        for p in chip config "$@"; do
            # shellcheck disable=SC2053
            [[ $name == $p ]] && skip=1
        done
        ((skip)) || printf '%s %s\n' "$dev" "$(md5sum </dev/$dev | cut -d' ' -f1)"
    done </proc/mtd
}

finish() {
    rm -rf "$WORK"
    echo "$PASSED passed, $FAILED failed"
    ((FAILED == 0))
}
