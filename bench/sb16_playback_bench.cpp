// Sound Blaster 16 playback in the bundled Linux guest: a minute of 44.1 kHz
// 16-bit stereo frames, each carrying its number, written to snd-sb16's OSS
// device by the guest's player while the monitor captures the run's playback
// at that format. The numbers found in the capture give the share of the
// played frames it lacks and the share of frames it holds in their midst
// that were not played there (frames played twice, or stale data the card
// went on playing while the guest fell behind). Runs as root.
#include "guest/numbered_frames.h"
#include "tests/support/monitor_client.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/serial_console.h"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr double kBootLimit = 3000;
constexpr char kPrompt[] = "/ # ";
constexpr int kSeconds = 60, kRate = 44100, kFrames = kSeconds * kRate;

std::string monitor_command(int fd, const std::string &line)
{
    std::string all = line + "\r";
    send(fd, all.data(), all.size(), MSG_NOSIGNAL);
    return test_support::until_prompt(fd);
}

// What a capture holds of `played` numbered frames: each frame number found
// once, and what lies between the first and the last numbered frame that
// is not a first showing of a played frame.
struct frame_count {
    long captured = 0, found = 0, extra = 0;
};

frame_count count_frames(const std::string &wav, long played)
{
    frame_count c;
    if (wav.size() < 44)
        return c;
    std::vector<int16_t> s((wav.size() - 44) / 2);
    memcpy(s.data(), wav.data() + 44, s.size() * 2);
    c.captured = long(s.size() / 2);
    long first = -1, last = -1;
    for (long i = 0; i < c.captured; ++i) {
        int32_t n = numbered_frame_number(s[2 * i], s[2 * i + 1]);
        if (n >= 0 && n < played) {
            last = i;
            if (first < 0)
                first = i;
        }
    }
    std::vector<bool> seen(size_t(played), false);
    for (long i = first; first >= 0 && i <= last; ++i) {
        int32_t n = numbered_frame_number(s[2 * i], s[2 * i + 1]);
        if (n >= 0 && n < played && !seen[size_t(n)]) {
            seen[size_t(n)] = true;
            ++c.found;
        } else {
            ++c.extra;
        }
    }
    return c;
}

}  // namespace

int main()
{
    if (geteuid() != 0) {
        fprintf(stderr, "sb16_playback_bench: the driver service is for administrators\n");
        return 1;
    }
    test_support::scratch_dir scratch("sb16-playback-bench");
    const fs::path &root = scratch.path();
    if (root.empty())
        return 1;
    for (const char *name : {"guestfw", "zalt.sys", "zalt.elf"})
        fs::create_symlink(fs::canonical(fs::path(BIOS_DIR) / name), root / name);
    fs::copy_file(GUEST_DISK, root / "disk.img");
    setenv("GORF_AUDIO_DRV", "none", 1);
    test_support::serial_console console;
    int monitor = -1;
    std::thread connect([&] {
        monitor = test_support::connect_to_monitor((root / "monitor.sock").string());
    });
    bool started = console.start(root, BIOS_DIR "/gorf-dm",
                                 "-m 128 -hda disk.img -soundhw sb16 -monitor pipe:monitor.sock",
                                 int(kBootLimit));
    connect.join();
    bool found = false;
    if (started && monitor >= 0) {
        test_support::until_prompt(monitor);
        console.wait_for(kPrompt, kBootLimit, &found);
    }
    if (!found) {
        fprintf(stderr, "sb16_playback_bench: no shell prompt\n%s\n", console.transcript().c_str());
        return 1;
    }
    bool done = false;
    console.run("modprobe snd-sb16 && modprobe snd-pcm-oss", kPrompt, 300, &done);
    monitor_command(monitor, "wavcapture audio.wav " + std::to_string(kRate) + " 16 2");
    std::string out = console.run("dsp-play " + std::to_string(kRate) + " " +
                                      std::to_string(kFrames) + " && echo played",
                                  kPrompt, kSeconds * 10, &done);
    monitor_command(monitor, "stopcapture 0");
    console.type("poweroff");
    console.wait_exit(300);
    close(monitor);
    if (!done || out.find("played") == std::string::npos) {
        fprintf(stderr, "sb16_playback_bench: the playback failed: %s\n", out.c_str());
        return 1;
    }
    frame_count c = count_frames(test_support::read_file(root / "audio.wav"), kFrames);
    fprintf(stderr,
            "sb16_playback_bench: played %d frames; captured %ld, %ld of them played ones, "
            "%ld others amid them\n",
            kFrames, c.captured, c.found, c.extra);
    printf("sb16_playback_loss_percent: %.2f %%\n", 100.0 * double(kFrames - c.found) / kFrames);
    printf("sb16_playback_repeat_percent: %.2f %%\n", 100.0 * double(c.extra) / kFrames);
    return 0;
}
