// Sound Blaster 16 playback in the bundled Linux guest: a minute of 44.1 kHz
// 16-bit stereo samples written to snd-sb16's OSS device by the guest's
// player while the monitor captures the run's playback at that format; the
// share of the samples the capture lacks. Runs as root.
#include "tests/support/monitor_client.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/serial_console.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr double kBootLimit = 3000;
constexpr char kPrompt[] = "/ # ";
constexpr int kSeconds = 60, kRate = 44100, kChannels = 2, kFrameBytes = 4;

std::string monitor_command(int fd, const std::string &line)
{
    std::string all = line + "\r";
    send(fd, all.data(), all.size(), MSG_NOSIGNAL);
    return test_support::until_prompt(fd);
}

uint32_t data_length(const fs::path &wav)
{
    std::ifstream f(wav, std::ios::binary);
    unsigned char le[4] = {};
    f.seekg(40);
    f.read(reinterpret_cast<char *>(le), 4);
    return uint32_t(le[0] | le[1] << 8 | le[2] << 16 | uint32_t(le[3]) << 24);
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
    monitor_command(monitor, "wavcapture audio.wav " + std::to_string(kRate) + " 16 " +
                                 std::to_string(kChannels));
    const int bytes = kSeconds * kRate * kFrameBytes;
    std::string out = console.run("head -c " + std::to_string(bytes) + " /dev/zero | dsp-play " +
                                      std::to_string(kRate) + " " + std::to_string(kChannels) +
                                      " && echo played",
                                  kPrompt, kSeconds * 10, &done);
    monitor_command(monitor, "stopcapture 0");
    console.type("poweroff");
    console.wait_exit(300);
    close(monitor);
    if (!done || out.find("played") == std::string::npos) {
        fprintf(stderr, "sb16_playback_bench: the playback failed: %s\n", out.c_str());
        return 1;
    }
    double captured = data_length(root / "audio.wav");
    // Both lengths: a capture longer than the playback hides any loss.
    fprintf(stderr, "sb16_playback_bench: played %d bytes, captured %.0f\n", bytes, captured);
    double loss = 100.0 * (bytes - captured) / bytes;
    printf("sb16_playback_loss_percent: %.2f %%\n", loss < 0 ? 0.0 : loss);
    return 0;
}
