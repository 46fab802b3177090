/* Plays its standard input through /dev/dsp at the format its arguments
 * name: dsp-play RATE CHANNELS, 16-bit signed little-endian samples. The
 * bundled shell has no way to set the format itself. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/soundcard.h>
#include <unistd.h>

static int set(int fd, unsigned long request, int value, const char *what)
{
    int asked = value;
    if (ioctl(fd, request, &value) < 0 || value != asked) {
        fprintf(stderr, "dsp-play: %s %d refused (got %d)\n", what, asked, value);
        return -1;
    }
    return 0;
}

static int copy(int from, int to)
{
    static char buf[16384];
    for (;;) {
        ssize_t n = read(from, buf, sizeof buf);
        if (n == 0)
            return 0;
        if (n < 0)
            return -1;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(to, buf + done, (size_t)(n - done));
            if (w <= 0)
                return -1;
            done += w;
        }
    }
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: dsp-play RATE CHANNELS <samples\n");
        return 2;
    }
    int fd = open("/dev/dsp", O_WRONLY);
    if (fd < 0) {
        perror("dsp-play: /dev/dsp");
        return 1;
    }
    if (set(fd, SNDCTL_DSP_SETFMT, AFMT_S16_LE, "format") ||
        set(fd, SNDCTL_DSP_CHANNELS, atoi(argv[2]), "channels") ||
        set(fd, SNDCTL_DSP_SPEED, atoi(argv[1]), "rate"))
        return 1;
    if (copy(0, fd) < 0) {
        perror("dsp-play");
        return 1;
    }
    /* The device drains what it holds before the close returns. */
    return close(fd) < 0;
}
