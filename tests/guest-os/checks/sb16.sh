# The Sound Blaster 16 through snd-sb16 at the board's port, interrupt and
# DMA channels (etc/modprobe.d/snd-sb16.conf): the card in /proc/asound/cards
# and this run's tone played with the OSS emulation's defaults (8 kHz,
# unsigned 8-bit, mono, so over 8-bit DMA); the host finds it in the run's
# audio capture.
# modules: snd-sb16 snd-pcm-oss
within 5 grep -q "Sound Blaster 16 at 0x220, irq 5, dma 1&5" /proc/asound/cards ||
    fail "no SB16 at 0x220, irq 5, dma 1&5 in /proc/asound/cards: $(cat /proc/asound/cards)"
card=$(awk '/^ *[0-9]+ \[/ {n = $1} /Sound Blaster 16/ {print n; exit}' /proc/asound/cards)
dsp=/dev/dsp${card#0}
within 5 [ -c $dsp ] || fail "no $dsp"
timeout 60 cat /mnt/boot/tone-sb16.raw >$dsp || fail "playing through $dsp failed"
pass "card $card: $(awk '/Sound Blaster 16 at/ {sub(/^ */, ""); print; exit}' /proc/asound/cards); the tone played"
