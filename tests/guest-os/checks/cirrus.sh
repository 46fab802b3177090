# The Cirrus GD5446, the board's default graphics: its PCI function
# (1013:00b8) bound by the kernel's cirrusfb (the DRM driver takes only other
# subsystem ids), a framebuffer and a framebuffer console on it, which draws
# this run's token as a row of cells for the host's screendump: a set bit is
# a cell in reverse video, a clear one a space, in text row 1 from column 0.
# modules: cirrusfb
framebuffer_console 1013:00b8 skip
esc=$(printf '\033')
row=
for i in $(seq 1 ${#token}); do
    case $(echo "$token" | cut -c$i) in
    0) b=0000 ;; 1) b=0001 ;; 2) b=0010 ;; 3) b=0011 ;; 4) b=0100 ;; 5) b=0101 ;;
    6) b=0110 ;; 7) b=0111 ;; 8) b=1000 ;; 9) b=1001 ;; a) b=1010 ;; b) b=1011 ;;
    c) b=1100 ;; d) b=1101 ;; e) b=1110 ;; f) b=1111 ;; *) fail "token $token is not hex" ;;
    esac
    for j in 1 2 3 4; do
        case $(echo "$b" | cut -c$j) in
        1) row="$row$esc[7m $esc[27m" ;;
        *) row="$row " ;;
        esac
    done
done
# The screen cleared, the cursor hidden: nothing else is drawn there.
printf '%s[2J%s[H%s[?25l\n%s\n\ndevice bench %s\n' "$esc" "$esc" "$esc" "$row" "$token" >/dev/tty0 ||
    fail "writing to the console failed"
pass "${vga##*/} $id bound by $driver; $(head -n 1 /proc/fb) with a framebuffer console; token drawn"
