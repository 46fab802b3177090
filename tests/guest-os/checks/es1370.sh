# The ES1370 through snd-ens1370: the card in /proc/asound/cards, this run's
# tone played through its DAC2 with the OSS emulation's defaults (8 kHz,
# unsigned 8-bit, mono; the host finds it in the run's audio capture), and a
# second recorded from its ADC, which the silent back-end fills with silence.
# modules: snd-ens1370 snd-pcm-oss
within 5 grep -q "AudioPCI ENS1370 at" /proc/asound/cards || fail "no ES1370 in /proc/asound/cards: $(cat /proc/asound/cards)"
card=$(awk '/^ *[0-9]+ \[/ {n = $1} /ENS1370/ {print n; exit}' /proc/asound/cards)
dsp=/dev/dsp${card#0}
within 5 [ -c $dsp ] || fail "no $dsp"
timeout 60 cat /mnt/boot/tone-es1370.raw >$dsp || fail "playing through $dsp failed"
# Without its interrupt the OSS device can neither drain nor record.
irq=$(awk '/snd_ens1370/ {sub(":", "", $1); print $1 " " $2}' /proc/interrupts)
[ "${irq#* }" != 0 ] || fail "card $card bound, but none of its interrupts reached IRQ ${irq% *}"
timeout 60 head -c 8000 $dsp >/tmp/recorded || fail "recording from $dsp failed"
size=$(wc -c </tmp/recorded)
[ "$size" = 8000 ] || fail "recorded $size bytes, not 8000"
loud=$(tr -d '\200' </tmp/recorded | wc -c)
[ "$loud" = 0 ] || fail "$loud of the recorded bytes are not silence"
pass "card $card: $(awk '/ENS1370 at/ {sub(/^ */, ""); print; exit}' /proc/asound/cards); the tone played, a second of silence recorded"
