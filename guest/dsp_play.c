/* Plays numbered frames through /dev/dsp: dsp-play RATE FRAMES writes
 * FRAMES 16-bit stereo frames at RATE, frame n carrying the number n
 * (numbered_frames.h), so the host can tell from a capture which frames
 * came out once, twice or not at all. The bundled shell has no way to set
 * the format itself. */
#include "numbered_frames.h"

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

static int play(int fd, uint32_t frames)
{
    static int16_t buf[2 * 4096];
    for (uint32_t n = 0; n < frames;) {
        uint32_t count = frames - n < 4096 ? frames - n : 4096;
        for (uint32_t i = 0; i < count; ++i)
            numbered_frame(n + i, &buf[2 * i], &buf[2 * i + 1]);
        const char *p = (const char *)buf;
        for (size_t left = count * 4; left;) {
            ssize_t w = write(fd, p, left);
            if (w <= 0)
                return -1;
            p += w;
            left -= (size_t)w;
        }
        n += count;
    }
    return 0;
}

int main(int argc, char **argv)
{
    long frames = argc == 3 ? atol(argv[2]) : -1;
    if (frames < 0 || frames > NUMBERED_FRAMES_MAX) {
        fprintf(stderr, "usage: dsp-play RATE FRAMES (at most %d)\n", NUMBERED_FRAMES_MAX);
        return 2;
    }
    int fd = open("/dev/dsp", O_WRONLY);
    if (fd < 0) {
        perror("dsp-play: /dev/dsp");
        return 1;
    }
    if (set(fd, SNDCTL_DSP_SETFMT, AFMT_S16_LE, "format") ||
        set(fd, SNDCTL_DSP_CHANNELS, 2, "channels") ||
        set(fd, SNDCTL_DSP_SPEED, atoi(argv[1]), "rate"))
        return 1;
    if (play(fd, (uint32_t)frames) < 0) {
        perror("dsp-play");
        return 1;
    }
    /* The device drains what it holds before the close returns. */
    return close(fd) < 0;
}
