# Full updates inside the virtual recorder: images and packages made at test
# time with the package builder, the package served on the recorder's own
# loopback, and the flash read back afterwards. Sourced after lib.sh.

SRV=/srv/update-test
INSTALLED_INNER=INNER-OLD

# The firmware the recorder runs before the update: a version file older
# than any package made here.
install_version() {
    mkdir -p /program
    printf 'PUB: R1203\nNEW: R1203\nINN: %s\nBUILD: 2026-01-02 03:04:05\n' "$INSTALLED_INNER" >/program/.version
    mkdir -p /var/runtime/log
}

# random_image FILE KIB
random_image() { head -c $(($2 * 1024)) /dev/urandom >"$1"; }

# build_package PKGTOOL OUT [pkgtool build options...]: a package for this
# recorder's board type, newer than the installed firmware.
build_package() {
    local pkgtool=$1 out=$2
    shift 2
    "$pkgtool" build -o "$out" --inner INNER-NEW --pub R1205 --compat "$(cat /proc/board_type)" --compat OTHER-BOARD \
        "$@" >/dev/null
}

# trust_new_key PKGTOOL KEY: a new key pair KEY.key/KEY.pub, its public half
# trusted by the recorder's firmware; prints the key's id.
trust_new_key() {
    "$1" keygen -o "$2" >/dev/null
    mkdir -p /program/update-keys
    cp "$2.pub" /program/update-keys/
    awk '{ print $4 }' "$2.pub"
}

# The servers listen on 127.0.0.1 of the recorder, which has no other network.
start_servers() {
    ip link set lo up
    # tftpd-hpa resolves its bind address only with a second address on lo.
    ip addr add 127.0.0.2/8 dev lo
    mkdir -p $SRV/tftp $SRV/www
    chmod 755 $SRV $SRV/tftp $SRV/www
    /usr/sbin/in.tftpd -4 -L -s -a 127.0.0.1:69 -B 65464 $SRV/tftp &
    busybox httpd -p 127.0.0.1:80 -h $SRV/www
}

# serve PACKAGE: where the TFTP and HTTP servers find it.
serve() {
    cp "$1" $SRV/tftp/Program.bin
    chmod 644 $SRV/tftp/Program.bin
    ln -f $SRV/tftp/Program.bin $SRV/www/Program.bin
}

# serve_cut FIRST REST BYTES: http://127.0.0.1/cgi-bin/Program.bin answers its
# next request with FIRST's length but only its first BYTES bytes, and closes
# the connection; every later request is sent on to REST, which the server
# itself answers by range (206 from the byte the client asks for). REST is
# FIRST, or another file of its size for a server that changed the package
# between the two requests. The server's CGI sees no Range header, hence the
# redirect.
serve_cut() {
    local first=$1 rest=$2 bytes=$3
    mkdir -p $SRV/www/cgi-bin
    cp "$first" $SRV/www/first.bin
    cp "$rest" $SRV/www/rest.bin
    chmod 644 $SRV/www/first.bin $SRV/www/rest.bin
    rm -rf $SRV/cut.done
    cat >$SRV/www/cgi-bin/Program.bin <<EOF
#!/bin/sh
if mkdir $SRV/cut.done 2>/dev/null; then
    printf 'Content-Type: application/octet-stream\r\nContent-Length: %s\r\n\r\n' $(stat -c %s "$first")
    head -c $bytes $SRV/www/first.bin
else
    printf 'HTTP/1.0 302 Found\r\nLocation: /rest.bin\r\nContent-Length: 0\r\n\r\n'
fi
EOF
    chmod 755 $SRV/www/cgi-bin $SRV/www/cgi-bin/Program.bin
}

# run_update OUTPREFIX WORDS...: the tool's standard output, status and log.
# A run that fails announces a reboot: it is stopped there (status
# "reboot") and its last lines are shown, so the scenario goes on.
run_update() {
    local p=$1
    shift
    if start_to_reboot "$p" "$@"; then
        kill -KILL $TOOL_PIDS
        wait $TOOL_PID 2>/dev/null
        gate_drained "$p"
        echo reboot >"$p.rc"
        echo "# update $* failed:"
        tail -n 40 "$p.out" | sed 's/^/#   /'
    else
        wait $TOOL_PID
        echo $? >"$p.rc"
        gate_drained "$p"
    fi
}

# gate_drained OUTPREFIX: with a gate, its reader has put the last output in
# OUTPREFIX.out (it ends after the tool, once every writer is gone).
gate_drained() {
    local i
    [[ -n ${GATE_TEXT:-} ]] || return 0
    for ((i = 0; i < 600; i++)); do
        [[ -e $1.out.done ]] && return 0
        sleep 0.05
    done
}

# written NAME IMAGE DEVICE: the device starts with exactly the image. On
# NAND the writer skips bad blocks, so the data is compared as a dump that
# skips them too.
written() {
    local size
    size=$(stat -c %s "$2")
    if ! cmp -s -n "$size" "$2" "$3" && [[ $(cat /sys/class/mtd/${3#/dev/}/type) == nand ]]; then
        nanddump -q -f "$WORK/readback" "$3" 2>/dev/null
        same_bytes "$1" "$2" 0 "$WORK/readback" 0 "$size"
        rm -f "$WORK/readback"
    else
        same_bytes "$1" "$2" 0 "$3" 0 "$size"
    fi
}

# snapshot FILE DEVICE...: one checksum line per device.
snapshot() {
    local out=$1
    shift
    checksums "$@" >"$out"
}
checksums() { for d in "$@"; do printf '%s %s\n' "$d" "$(md5sum <"$d" | cut -d' ' -f1)"; done; }

# unchanged NAME SNAPSHOT: the devices read as they did when the snapshot was taken.
unchanged() { expect_eq "$1" "$(cat "$2")" "$(checksums $(cut -d' ' -f1 "$2"))"; }

# fill DEVICE...: data over the first half of each partition, so a stray
# erase or write shows.
fill() {
    local d size
    for d in "$@"; do
        size=$(cat /sys/class/mtd/${d#/dev/}/size)
        update flash_eraseall "$d" >/dev/null
        head -c $((size / 2)) /dev/urandom >"$WORK/fill"
        if [[ $(cat /sys/class/mtd/${d#/dev/}/type) == nand ]]; then
            /usr/sbin/nandwrite -p -q "$d" "$WORK/fill" >/dev/null
        else
            dd if="$WORK/fill" of="$d" bs=64k 2>/dev/null
        fi
    done
    rm -f "$WORK/fill"
    : >/run/vrec/calls.log
}

# nand_writes: the NAND writer's runs since the call log was last cleared,
# as "nandwrite -p DEVICE" joined by "|".
nand_writes() { grep '^nandwrite ' /run/vrec/calls.log | cut -d' ' -f1-3 | paste -sd'|'; }

# has_line NAME FILE LINE: the file holds the line exactly.
has_line() {
    if grep -qxF -- "$3" "$2"; then ok "$1"; else not_ok "$1" "no line: $3" "$(tail -n 5 "$2")"; fi
}

# start_to_reboot OUTPREFIX WORDS...: starts the tool in the background and
# stops it once it announces the reboot (after a failure, or after success
# without -w) and, when REBOOT_AFTER names a file, that file is there: the
# scenario can look at the flash first. When GATE_TEXT is set, the shell
# command GATE_DO runs at the output holding it for the GATE_NTH time (the
# first unless set), before the tool writes its next output (vrec_gate). Sets TOOL_PID (and TOOL_PIDS, the tool with
# the processes it started, when it stopped them).
start_to_reboot() {
    local p=$1 i
    shift
    : >/var/log/update.log
    if [[ -n ${GATE_TEXT:-} ]]; then
        rm -f "$p.out.done"
        /usr/libexec/vrec/vrec_gate "$p.out" "$GATE_TEXT" "$GATE_DO" "${GATE_NTH:-1}" -- update "$@" &
    else
        update "$@" >"$p.out" 2>&1 &
    fi
    TOOL_PID=$!
    for ((i = 0; i < 3000; i++)); do
        if grep -q 'System reboot' "$p.out" && [[ -z ${REBOOT_AFTER:-} || -s $REBOOT_AFTER ]]; then
            # A packaged tool that fails announces the reboot itself: it
            # is stopped with the tool that started it.
            TOOL_PIDS="$TOOL_PID $(cat /proc/$TOOL_PID/task/*/children 2>/dev/null)"
            kill -STOP $TOOL_PIDS
            cp /var/log/update.log "$p.log"
            return 0
        fi
        kill -0 $TOOL_PID 2>/dev/null || break
        sleep 0.2
    done
    cp /var/log/update.log "$p.log"
    return 1
}

