# The USB serial adapter under ftdi_sio: a line written to its tty reaches
# the file channel it joins (the host reads it there).
# modules: uhci_hcd ftdi_sio
within 30 [ -e /dev/ttyUSB0 ] || fail "ftdi_sio made no ttyUSB0"
stty -F /dev/ttyUSB0 raw -echo 9600 || fail "stty on /dev/ttyUSB0 failed"
echo "$token $name" | timeout 30 tee /dev/ttyUSB0 >/dev/null || fail "writing /dev/ttyUSB0 failed"
sleep 1
pass "ftdi_sio binds the adapter; a line written to ttyUSB0"
