#!/bin/bash
# Board 8 with a trusted key in /program/update-keys/: packages signed by it
# install (over TFTP, from a local directory; the packaged tool, a marked
# build of this tool, checks again as second stage), and every package that
# is not signed by it is refused before anything acts on it, forced or
# check-only: no erase or write, the kernel and web partitions read back
# unchanged, the packaged tool never extracted or started. Then the single-image load with and without
# its detached signature.
#   signed_board8.sh VREC_PROBE PKGTOOL MARKED_TOOL
. "$(dirname "$0")/writer_lib.sh"
. "$(dirname "$0")/update_lib.sh"
PROBE=$1
PKGTOOL=$2
MARKED=$3
W=$WORK
MARK_FILE=/tmp/stage2.words
flash_calls() { grep -c -e '^nandwrite' -e '^busybox flash' /run/vrec/calls.log; }
exists() { [[ -e $1 ]] && echo yes || echo no; }

install_version
start_servers
VENDOR_ID=$(trust_new_key "$PKGTOOL" $W/vendor)
"$PKGTOOL" keygen -o $W/other >/dev/null
OTHER_ID=$(awk '{ print $4 }' $W/other.pub)

random_image $W/k 1024
random_image $W/p 4096
random_image $W/w 1024
IMAGES=(--slots 11 --image 3=$W/k --image 4=$W/p --image 5=$W/w --image 8="$MARKED")
build_package "$PKGTOOL" $W/unsigned.bin "${IMAGES[@]}"
"$PKGTOOL" sign $W/unsigned.bin --key $W/vendor.key -o $W/good.bin >/dev/null
"$PKGTOOL" sign $W/unsigned.bin --key $W/other.key -o $W/wrongkey.bin >/dev/null
size=$(stat -c %s $W/good.bin)
# tampered NAME OFFSET: the good package with one bit changed and crcSum
# made to match, so the body CRC alone would pass it.
tampered() { cp $W/good.bin $W/$1.bin && "$PROBE" tamper $W/$1.bin "$2" >/dev/null; }
tampered board 256                            # a board name of the list
tampered offset $((2052 + 3 * 144 + 132))     # the kernel entry's FileOffset
tampered image $((4096 + 1000))               # a kernel byte
tampered length $((size - 88 + 16 + 3))       # the trailer's signed length, 16 MiB past the file
head -c $((size - 10)) $W/good.bin >$W/cut.bin
"$PROBE" tamper $W/cut.bin 4096 >/dev/null && "$PROBE" tamper $W/cut.bin 4096 >/dev/null  # crcSum only

# The kernel and web partitions read back whole after every refusal; no
# erase or write reaches any partition (the device programs' call log).
fill /dev/mtd4 /dev/mtd6
snapshot $W/targets /dev/mtd4 /dev/mtd6

# NAME PACKAGE REASON KEY WORDS...: refused with the reason and the key,
# before anything acts on it.
refused() {
    local name=$1 pkg=$2 reason=$3 key=$4
    shift 4
    rm -f $MARK_FILE /tmp/busybox
    : >/run/vrec/calls.log
    serve $W/$pkg.bin
    run_update $W/$name -tftp 127.0.0.1 all -w "$@"
    if [[ " $* " == *" -check "* ]]; then
        expect_eq "$name: exit status 252" 252 "$(cat $W/$name.rc)"
    else
        has_line "$name: the update fails with -4" $W/$name.out "err:-4!"
    fi
    has_line "$name: the reason and the key" $W/$name.out \
        "package signature check failed: $reason (key $key, file /tmp/Program.bin)."
    expect_eq "$name: no erase, no write" 0 "$(flash_calls)"
    expect_eq "$name: the packaged tool neither extracted nor run" "no|no" "$(exists /tmp/busybox)|$(exists $MARK_FILE)"
    expect_eq "$name: the table not even read" 0 "$(grep -c 'sub image count' $W/$name.log)"
    unchanged "$name: kernel and web partitions unchanged" $W/targets
}

echo "# refused: not signed by the trusted key"
refused unsigned unsigned "no signature" none -force
refused unsigned-check unsigned "no signature" none -check
refused wrongkey wrongkey "signed by a key that is not trusted" "$OTHER_ID" -force
refused board board "signature does not match the contents" "$VENDOR_ID"
refused offset offset "signature does not match the contents" "$VENDOR_ID" -check
refused image image "signature does not match the contents" "$VENDOR_ID" -force
refused image-check image "signature does not match the contents" "$VENDOR_ID" -check
refused cut cut "signature trailer cut short" none -check
refused length length "signed length does not match the file" "$VENDOR_ID"

echo "# refused: an unknown word does not start the packaged tool of an unsigned package"
rm -f $MARK_FILE /tmp/busybox
serve $W/unsigned.bin
run_update $W/relocate -tftp 127.0.0.1 all -w -web
expect_eq "relocate: refused with -4" 252 "$(cat $W/relocate.rc)"
has_line "relocate: the reason" $W/relocate.out \
    "package signature check failed: no signature (key none, file /tmp/Program.bin)."
expect_eq "relocate: the packaged tool neither extracted nor run" "no|no" "$(exists /tmp/busybox)|$(exists $MARK_FILE)"

echo "# signed by the trusted key, over TFTP: both stages check it"
serve $W/good.bin
run_update $W/tftp -tftp 127.0.0.1 all -w
expect_eq "tftp: exit status" 0 "$(cat $W/tftp.rc)"
expect_eq "tftp: checked by both stages" 2 "$(grep -c -F "package signed by trusted key $VENDOR_ID." $W/tftp.out)"
expect_eq "tftp: the second stage ran" yes "$(exists $MARK_FILE)"
expect_eq "tftp: the first stage counted both checks as the package came in" 1 \
    "$(grep -c -F "the package's checks were counted as it came in (body CRC and signature)" $W/tftp.log)"
expect_eq "tftp: the second stage took the first stage's check of its copy" 1 \
    "$(grep -c -F 'the package copy was checked by the stage that started this one and is unchanged since' $W/tftp.log)"
written "tftp: kernel read back" $W/k /dev/mtd4
written "tftp: program read back" $W/p /dev/mtd5
written "tftp: web resources read back" $W/w /dev/mtd6

echo "# signed by the trusted key, from a local directory"
random_image $W/k2 1024
build_package "$PKGTOOL" /srv/pkg.unsigned --slots 11 --image 3=$W/k2 --image 8="$MARKED"
mkdir -p /srv/pkg
"$PKGTOOL" sign /srv/pkg.unsigned --key $W/vendor.key -o /srv/pkg/Program.bin >/dev/null
run_update $W/local -local /srv/pkg uImage -w
expect_eq "local: exit status" 0 "$(cat $W/local.rc)"
expect_eq "local: checked by both stages" 2 "$(grep -c -F "package signed by trusted key $VENDOR_ID." $W/local.out)"
written "local: kernel read back" $W/k2 /dev/mtd4

echo "# the package swapped while the run uses it: what lands is the signed package's or nothing"
# The attacker's packages: the same layout as the signed ones, other images
# and a packaged tool that only leaves a mark, signed by a key the recorder
# does not trust, each the size of its signed twin so that it can be written
# over it in place.
EVIL_RAN=/tmp/evil.ran
printf '#!/bin/sh\necho ran >%s\nexit 0\n' $EVIL_RAN >$W/evil.tool
truncate -s "$(stat -c %s "$MARKED")" $W/evil.tool
chmod 755 $W/evil.tool
random_image $W/k3 1024
random_image $W/kx 1024
random_image $W/px 4096
random_image $W/wx 1024
twins() {  # NAME GOOD-IMAGES -- EVIL-IMAGES
    local name=$1 good=() evil=()
    shift
    while [[ $1 != -- ]]; do good+=("$1"); shift; done
    shift
    evil=("$@")
    build_package "$PKGTOOL" $W/$name.plain --slots 11 "${good[@]}"
    "$PKGTOOL" sign $W/$name.plain --key $W/vendor.key -o $W/$name.good >/dev/null
    build_package "$PKGTOOL" $W/$name.xplain --slots 11 "${evil[@]}"
    "$PKGTOOL" sign $W/$name.xplain --key $W/other.key -o $W/$name.evil >/dev/null
    expect_eq "$name: the attacker's package has the signed one's size" "$(stat -c %s $W/$name.good)" \
        "$(stat -c %s $W/$name.evil)"
}
twins kernel --image 3=$W/k3 -- --image 3=$W/kx
twins stages "${IMAGES[@]}" -- --image 3=$W/kx --image 4=$W/px --image 5=$W/wx --image 8=$W/evil.tool

# swap_at OUT TEXT HOW FILE EVIL: once the running update's output shows
# TEXT, and before it writes anything more, EVIL takes the place of FILE:
# renamed over it, or written over its bytes in place.
swap_at() {
    local out=$1 text=$2 how=$3 file=$4 evil=$5 e f m
    rm -f "$out.swapped"
    printf -v e %q "$evil"
    printf -v f %q "$file"
    printf -v m %q "$out.swapped"
    GATE_TEXT=$text
    if [[ $how == rename ]]; then
        GATE_DO="cp $e $f.next && mv -f $f.next $f && echo swapped >$m"
    else
        GATE_DO="dd if=$e of=$f conv=notrunc status=none && echo swapped >$m"
    fi
}

# swapped NAME PACKAGE TEXT HOW [FILE] -- WORDS...: the signed package in
# /srv/swap, replaced by its attacker's twin at TEXT; the run must write the
# signed package's images, and the attacker's tool must never run.
swapped() {
    local name=$1 pkg=$2 text=$3 how=$4 file=/srv/swap/Program.bin
    shift 4
    [[ $1 != -- ]] && { file=$1; shift; }
    shift
    mkdir -p /srv/swap
    cp $W/$pkg.good /srv/swap/Program.bin
    rm -f $MARK_FILE $EVIL_RAN /tmp/busybox
    fill /dev/mtd4 /dev/mtd6
    snapshot $W/$name.before /dev/mtd4 /dev/mtd5 /dev/mtd6
    swap_at $W/$name.out "$text" $how "$file" $W/$pkg.evil
    run_update $W/$name "$@"
    GATE_TEXT=
    expect_eq "$name: swapped ($how) at \"$text\"" swapped "$(cat $W/$name.out.swapped 2>/dev/null)"
    expect_eq "$name: the attacker's tool never ran" no "$(exists $EVIL_RAN)"
}

for c in "signed by trusted key|rename" "Image version|inplace" "update uImage......|rename" \
    "Begin write flash, mtd:|inplace"; do
    text=${c%|*} how=${c#*|}
    swapped kernel-$how-${text%% *} kernel "$text" $how -- -local /srv/swap uImage -w
    expect_eq "kernel-$how-${text%% *}: the signed package installed" 0 "$(cat $W/kernel-$how-${text%% *}.rc)"
    written "kernel-$how-${text%% *}: the signed kernel" $W/k3 /dev/mtd4
done
for c in "signed by trusted key|inplace" "Launch update cmd|rename" "Begin write flash, mtd:|inplace"; do
    text=${c%|*} how=${c#*|}
    name=stages-$how-${text%% *}
    swapped $name stages "$text" $how -- -local /srv/swap all -w
    expect_eq "$name: the signed package installed" 0 "$(cat $W/$name.rc)"
    expect_eq "$name: the second stage ran" yes "$(exists $MARK_FILE)"
    written "$name: the signed kernel" $W/k /dev/mtd4
    written "$name: the signed program" $W/p /dev/mtd5
    written "$name: the signed web resources" $W/w /dev/mtd6
done
# The run's own copy renamed over before its packaged tool starts: the second
# stage opens a file it was not handed checked, checks it in full and
# refuses. Nothing is written.
swapped stages-copy stages "after encode, szUpdatePara:" rename /tmp/Program.bin -- -local /srv/swap all -w
expect_eq "stages-copy: refused" reboot "$(cat $W/stages-copy.rc)"
expect_eq "stages-copy: checked in full and refused" 1 "$(grep -c -x -F \
    "package signature check failed: signed by a key that is not trusted (key $OTHER_ID, file /tmp//Program.bin)." \
    $W/stages-copy.out)"
unchanged "stages-copy: nothing written" $W/stages-copy.before
# Renamed over once the second stage has taken the copy as checked (its own
# "signed by" line, the run's second): it stops before its first write.
GATE_NTH=2 swapped stages-late stages "signed by trusted key" rename /tmp/Program.bin -- -local /srv/swap all -w
expect_eq "stages-late: refused" reboot "$(cat $W/stages-late.rc)"
expect_eq "stages-late: stopped before its first write" 1 "$(grep -c -x -F \
    "the package copy /tmp/Program.bin changed after it was checked: nothing more is written from it." \
    $W/stages-late.out)"
unchanged "stages-late: nothing written" $W/stages-late.before

echo "# /tmp without room for the copy: a signed package is refused before anything is touched"
cp $W/stages.good /srv/swap/Program.bin
fill /dev/mtd4 /dev/mtd6
snapshot $W/noroom.before /dev/mtd4 /dev/mtd5 /dev/mtd6
# A small /tmp of its own for this run (the scenario's files stay outside it).
busybox mount -t tmpfs -o size=$(( $(stat -L -c %s "$(command -v update)") / 1024 + 3072 ))k tmpfs /tmp
run_update /run/noroom -local /srv/swap all -w
busybox umount /tmp || busybox umount -l /tmp
expect_eq "noroom: refused" reboot "$(cat /run/noroom.rc)"
expect_eq "noroom: said why" 1 "$(grep -c "^package /srv/swap/Program.bin refused: /tmp has room for" /run/noroom.out)"
unchanged "noroom: nothing written" $W/noroom.before

echo "# -debug: a raw image needs its detached signature"
random_image $SRV/tftp/uImage 512
snapshot $W/kernel /dev/mtd4
mark
probe $W/nosig load-image 8 -tftp 127.0.0.1 uImage -debug
expect_eq "debug without IMAGE.sig: refused" "rc=-1" "$(rc_of $W/nosig)"
expect_eq "debug without IMAGE.sig: the reason" 1 \
    "$(grep -c -F 'image uImage signature check failed: no signature (key none, file /tmp/uImage).' $W/nosig.out)"
expect_eq "debug without IMAGE.sig: nothing erased" "" "$(calls)"
unchanged "debug without IMAGE.sig: kernel unchanged" $W/kernel
"$PKGTOOL" sign --detached $SRV/tftp/uImage --key $W/other.key >/dev/null
probe $W/othersig load-image 8 -tftp 127.0.0.1 uImage -debug
expect_eq "debug, signed by another key: refused" "rc=-1" "$(rc_of $W/othersig)"
expect_eq "debug, signed by another key: nothing erased" "" "$(calls)"
"$PKGTOOL" sign --detached $SRV/tftp/uImage --key $W/vendor.key >/dev/null
probe $W/sig load-image 8 -tftp 127.0.0.1 uImage -debug
expect_eq "debug with IMAGE.sig: written" "rc=0" "$(rc_of $W/sig)"
expect_eq "debug with IMAGE.sig: checked" 1 "$(grep -c -F "image uImage signed by trusted key $VENDOR_ID." $W/sig.out)"
written "debug with IMAGE.sig: kernel read back" $SRV/tftp/uImage /dev/mtd4

finish
