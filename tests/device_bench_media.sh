#!/bin/sh
# The media of a device bench run, made fresh in the run's folder, and what
# the guest wrote to them, read back afterwards with the host's own tools.
#   device_bench_media.sh make <folder> <bench disk image> <raw_to_qcow2.py>
#   device_bench_media.sh check <folder> <check name> [the guest's passed checks]
# "make" leaves bench.env and the checksum lists on the folder's copy of the
# boot disk, where the guest reads what to compare with; "check" fails with
# a line saying what it found.
set -eu
command=$1 dir=$2
cd "$dir"
fail() { echo "$*"; exit 1; }

# The 64 KiB a check of this run writes; the guest makes the same.
pattern() { yes "$token $1" | head -c 65536; }

# The guest data of a qcow2 image as an independent reader sees them.
qcow2_data() {
    /usr/bin/python3 -c 'import pyqcow, sys; f = pyqcow.file(); f.open(sys.argv[1]);
sys.stdout.buffer.write(f.read_buffer(f.get_media_size()))' "$1"
}

random_file() { head -c "$2" /dev/urandom >"$1"; }

make_media() {
    bench_disk=$1 raw_to_qcow2=$2
    token=$(od -A n -N 6 -t x1 /dev/urandom | tr -d ' \n')
    cp "$bench_disk" disk.img

    random_file hdb.img 4194304
    random_file scsi.img 4194304

    # 8 MiB: a FAT partition from 1 MiB to 6 MiB, data at 7 MiB, and the
    # last 512 KiB left for the guest to write into.
    truncate -s 8M hdd.raw
    echo 'start=2048, size=10240, type=6' | sfdisk -q hdd.raw
    mkfs.fat -h 2048 -C partition.img 5120 >/dev/null
    random_file host.bin 100000
    mcopy -i partition.img host.bin ::host.bin
    md5sum host.bin >partition.md5
    dd if=partition.img of=hdd.raw bs=512 seek=2048 conv=notrunc 2>/dev/null
    random_file tail.bin 524288
    dd if=tail.bin of=hdd.raw bs=65536 seek=112 conv=notrunc 2>/dev/null
    "$raw_to_qcow2" hdd.raw hdd.qcow2
    qcow2_data hdd.qcow2 | cmp -s - hdd.raw || fail "hdd.qcow2 does not read as hdd.raw"

    mkdir -p cd/sub
    random_file cd/data.bin 300000
    random_file cd/sub/small.bin 3000
    echo "the device bench's CD of run $token" >cd/readme.txt
    genisoimage -quiet -R -J -o cd.iso cd
    (cd cd && find . -type f -exec md5sum {} +) >cdrom.md5

    mkfs.fat -C floppy.img 1440 >/dev/null
    random_file fd.bin 200000
    mcopy -i floppy.img fd.bin ::fd.bin
    md5sum fd.bin >floppy.md5

    # The folder behind the writable virtual FAT floppy.
    mkdir -p fat-directory/sub
    random_file fat-directory/host.bin 100000
    echo "the folder of run $token" >fat-directory/sub/readme.txt
    (cd fat-directory && find . -type f -exec md5sum {} +) >fat-directory.md5

    random_file usbdisk.img 1048576

    # The sound checks' tones in the OSS emulation's default format.
    sox -n -r 8000 -c 1 -b 8 -e unsigned tone-es1370.raw synth 1.5 sine 440 vol 0.5
    sox -n -r 8000 -c 1 -b 8 -e unsigned tone-sb16.raw synth 1.5 sine 1000 vol 0.5

    printf 'token=%s\nhdb_md5=%s\nhdd_md5=%s\nusbdisk_md5=%s\n' "$token" \
        "$(md5sum <hdb.img | cut -d ' ' -f 1)" "$(md5sum <hdd.raw | cut -d ' ' -f 1)" \
        "$(md5sum <usbdisk.img | cut -d ' ' -f 1)" >bench.env
    printf 'scsi_md5=%s\n' "$(md5sum <scsi.img | cut -d ' ' -f 1)" >>bench.env
    for f in bench.env partition.md5 cdrom.md5 floppy.md5 fat-directory.md5 tone-es1370.raw tone-sb16.raw; do
        mcopy -i disk.img "$f" "::$f"
    done
}

# The pattern of check $1 at 64 KiB block $3 of raw image $2.
has_pattern() {
    pattern "$1" >"$1.expected"
    dd if="$2" bs=65536 skip="$3" count=1 2>/dev/null | cmp -s - "$1.expected" ||
        fail "$2 holds other data at block $3"
}

# The FAT image $1 is sound and its guest.txt holds check $2's pattern.
fat_has_guest_file() {
    fsck.fat -n "$1" >fsck.out 2>&1 || fail "fsck.fat -n $1: $(tr '\n' ' ' <fsck.out)"
    pattern "$2" | cmp -s - "$(mtype -i "$1" ::guest.txt >"$2.found" && echo "$2.found")" ||
        fail "guest.txt on $1 holds other data"
}

# The run's audio capture holds the given tones (Hz, s) in order, each its
# frequency and length (sox decodes it; a card's rate may differ from 8 kHz
# by what its clock divider allows).
sound_has_tones() {
    soxi audio.wav >soxi.out 2>&1 || fail "soxi audio.wav: $(tr '\n' ' ' <soxi.out)"
    sox audio.wav -t raw -e signed -b 16 -c 1 audio.raw remix 1
    /usr/bin/python3 - audio.raw "$@" <<'END'
import array, sys
samples = array.array('h', open(sys.argv[1], 'rb').read())
rate, window = 44100, 2205
expected = [(int(sys.argv[i]), float(sys.argv[i + 1])) for i in range(2, len(sys.argv), 2)]
def ups(a, b):
    return sum(1 for i in range(a + 1, b) if samples[i - 1] < 0 <= samples[i])
# A tone is a run of loud 50 ms windows of one frequency: the capture only
# grows while a card plays, so one card's tone may follow another's at once.
runs = []
for a in range(0, len(samples) - window + 1, window):
    if max(abs(v) for v in samples[a:a + window]) <= 4000:
        continue
    hz = ups(a, a + window) * rate / window
    if runs and runs[-1][1] == a and abs(hz - runs[-1][2]) <= runs[-1][2] * 0.2:
        runs[-1][1] = a + window
    else:
        runs.append([a, a + window, hz])
found = [(round(ups(a, b) * rate / (b - a)), round((b - a) / rate, 2))
         for a, b, hz in runs if b - a >= rate // 5]
# In order, each its frequency and length; a tone a skipped check left
# behind may come between them.
want = list(expected)
for f, s in found:
    if want and abs(f - want[0][0]) <= want[0][0] * 0.03 and abs(s - want[0][1]) <= 0.1:
        want.pop(0)
if want:
    print("audio.wav holds tones (Hz, s) %s, not %s in order" % (found, expected))
    sys.exit(1)
END
}

check() {
    . ./bench.env
    case $1 in
    disk-raw) has_pattern disk-raw hdb.img 16 ;;
    scsi) has_pattern scsi scsi.img 16 ;;
    disk-qcow2) qcow2_data hdd.qcow2 >hdd.after && has_pattern disk-qcow2 hdd.after 120 ;;
    fat-partition)
        qcow2_data hdd.qcow2 >hdd.after
        dd if=hdd.after of=partition.after bs=512 skip=2048 count=10240 2>/dev/null
        fat_has_guest_file partition.after fat-partition ;;
    floppy) fat_has_guest_file floppy.img floppy ;;
    fat-directory)
        pattern fat-directory | cmp -s - fat-directory/guest.txt ||
            fail "fat-directory/guest.txt: $(ls fat-directory | tr '\n' ' ')" ;;
    serial) grep -q -x "$token serial" com2.out || fail "com2.out holds: $(head -c 200 com2.out)" ;;
    usb-storage) has_pattern usb-storage usbdisk.img 4 ;;
    usb-serial) grep -q -x "$token usb-serial" usbserial.out || fail "usbserial.out holds: $(head -c 200 usbserial.out)" ;;
    parallel) grep -q -x "$token parallel" lpt.out || fail "lpt.out holds: $(head -c 200 lpt.out)" ;;
    # The tones of the sound checks the guest passed, in check order.
    sound) shift; sound_has_tones $(for c in "$@"; do case $c in
        es1370) echo 440 1.5 ;; sb16) echo 1000 1.5 ;; esac; done) ;;
    net-hub*)
        pattern "${1#net-}-up" | head -c 16384 | cmp -s - "$1.received" ||
            fail "the peer got $(wc -c <"$1.received" 2>/dev/null || echo no) bytes, not this run's 16 KiB" ;;
    *) fail "no host check $1" ;;
    esac
}

case $command in
make) make_media "$3" "$4" ;;
check) shift 2; check "$@" ;;
esac
