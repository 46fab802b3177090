// The monitor driven by command lines: through a recording channel for the
// command table, and over a "tcp:" channel on loopback as a user would.
#include <gtest/gtest.h>
#include <string.h>
#include <filesystem>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dm/audio_capture.h"
#include "dm/block/block.h"
#include "dm/block/qcow2.h"
#include "dm/cpu_record.h"
#include "dm/input.h"
#include "dm/ioport.h"
#include "dm/monitor/monitor.h"
#include "dm/monitor/readline.h"
#include "dm/savevm.h"
#include "dm/test_support/channel_fixture.h"
#include "dm/hw/testing/device_harness.h"
#include "dm/timers.h"
#include "dm/zalt_win.h"

namespace {

// One recording channel serves as the monitor for every test here.
harness::test_channel &console()
{
    // The channel is made on first use and never deleted, so the pointer handed to monitor_init
    // stays valid for the whole run. What the monitor remembers, such as the last output format,
    // therefore carries over from one line to the next and between tests in one process.
    static harness::test_channel *chan = [] {
        auto *c = new harness::test_channel;
        monitor_init(&c->chr, 0);
        return c;
    }();
    return *chan;
}

// The monitor sends "\r" before every "\n"; dropping it lets the expected texts use plain
// newlines.
std::string without_cr(const std::vector<uint8_t> &bytes)
{
    std::string s;
    for (uint8_t b : bytes)
        if (b != '\r')
            s += char(b);
    return s;
}

// Hands the line straight to the command table, past the line editor, so the result holds no echo
// and no prompt, and the line does not enter the history.
std::string run(const std::string &line)
{
    console().written.clear();
    monitor_handle_command(line.c_str());
    return without_cr(console().written);
}

struct line_case {
    const char *line;
    const char *output;
};

// The rows run in order on the same monitor, so a row may depend on what an earlier one left
// behind; moving rows can change the results.
void run_table(const std::vector<line_case> &cases)
{
    for (const line_case &c : cases)
        EXPECT_EQ(run(c.line), c.output) << "line: " << c.line;
}

class monitor_console : public harness::device_test {
protected:
    void SetUp() override
    {
        init_loop_clocks();
        harness::device_test::SetUp();
        console();
    }
};

TEST_F(monitor_console, parses_commands_by_their_argument_types)
{
    // The help command compares with the whole name in the table: "quit" alone prints nothing,
    // while "q|quit" prints its line. The other rows mostly check that a wrong argument is
    // answered with a message that names the command or the reason.
    run_table({
        {"", ""},
        {"   ", ""},
        {"frob 1", "unknown command: 'frob'\n"},
        {"help quit", ""},
        {"help q|quit", "q|quit  -- quit the emulator\n"},
        {"? xk", "xk keys -- send key to ZAlt\n"},
        {"xk", "xk: string expected\n"},
        {"eject", "eject: block device name expected\n"},
        {"eject -g hda", "eject: unsupported option -g\n"},
        {"eject -f nosuch", "device not found\n"},
        {"change nosuch", "change: filename expected\n"},
        {"change nosuch file", "device not found\n"},
        {"change vnc file", ""},
        {"sendkey \"a\\qb\"", "sendkey: string expected\n"},
        {"sendkey \"open", "sendkey: string expected\n"},
        {"cpu 1 2", "cpu: extraneous characters at the end of line\n"},
        {"cpu", "unexpected end of expression\n"},
        {"p/z 1", "invalid char in format: 'z'\n"},
        {"p/99999999999x 1", "count too large (at most 1048576)\n"},
        {"stopcapture 5", ""},
        {"wavcapture /nonexistent/x.wav", "Failed to add wave capture\n"},
        {"boot_set cda",
         "no function defined to set boot device list for this architecture\n"},
        {"mouse_button 1", ""},
        {"usb_add mouse", "Could not add USB device 'mouse'\n"},
        {"usb_del 0.1", "Could not remove USB device '0.1'\n"},
    });
    // The message shows only the first 255 characters of a 5000 character name.
    EXPECT_EQ(run(std::string(5000, 'a')), "unknown command: '" + std::string(255, 'a') + "'\n");
}

TEST_F(monitor_console, evaluates_expressions)
{
    // The two depths lie on either side of the parser's nesting limit: 200 parentheses must be
    // refused with a message and 60 must still evaluate.
    std::string deep = "p " + std::string(200, '(') + "1" + std::string(200, ')');
    std::string nested = "p/d " + std::string(60, '(') + "1" + std::string(60, ')');
    // Some rows settle how operators group and round: 6&3^1 is 2^1 = 3, while taking 3^1 first
    // would give 6&2 = 2. Division truncates toward zero, so -7/2 is -3 and -7%2 is -1. 010+0x10
    // is octal 8 plus 16, hence 24. The quotient of 0x8000000000000000 and -1 does not fit in a
    // signed 64-bit value, and the row expects the dividend back.
    run_table({
        {"p/x 1+2*3", "0x7\n"},
        {"p 2", "0x2\n"},  // the format given last stays
        {"p/d 1+2*3", "7\n"},
        {"p/d (1+2)*3", "9\n"},
        {"p/d 1 + 2", "3\n"},  // the last argument may hold spaces
        {"p/d 1|2+4", "7\n"},
        {"p/d 6&3^1", "3\n"},
        {"p/d -7/2", "-3\n"},
        {"p/d -7%2", "-1\n"},
        {"p/d 010+0x10", "24\n"},
        {"p/d 'a'", "97\n"},
        {"p/d +-~0", "1\n"},
        {"p/o 8", "010\n"},
        {"p/u -1", "18446744073709551615\n"},
        {"p/c 65", "'A'\n"},
        {"p/c 10", "'\\n'\n"},
        {"p/c 1", "'\\x01'\n"},
        {"p/x 0x8000000000000000/-1", "0x8000000000000000\n"},
        {"p 1/0", "division by zero\n"},
        {"p 1%0", "division by zero\n"},
        {"p (1+2", "')' expected\n"},
        {"p '", "character constant expected\n"},
        {"p 'ab'", "missing terminating ' character\n"},
        {"p $eax", "no cpu defined\n"},  // no CPU record
        {"p $nosuch", "unknown register\n"},
        {"p @", "invalid char in expression\n"},
        {"p 1+", "unexpected end of expression\n"},
        {deep.c_str(), "expression too deeply nested\n"},
        {nested.c_str(), "1\n"},
    });
}

TEST_F(monitor_console, lists_info_subcommands)
{
    std::string info_help = run("info");
    // Position 0 requires this to be the first line of the list; the next check accepts its line
    // anywhere.
    EXPECT_EQ(info_help.find("info version  -- show the version of gorf\n"), 0u);
    EXPECT_NE(info_help.find("info ioreq  -- show ioreq statistics\n"), std::string::npos);
    EXPECT_EQ(run("info bogus"), info_help);
    EXPECT_EQ(run("help info"), info_help);
    // An unknown subcommand prints the whole list, as checked above, so an empty answer here shows
    // that the subcommand was found and had nothing to report.
    run_table({
        {"info version", "0.9.1\n"},
        {"info kgorf", "kgorf support: not compiled\n"},
        {"info profile", "Internal profiler not compiled\n"},
        {"info usbhost", "USB host devices not supported\n"},
        {"info usb", "USB support not enabled\n"},
        {"info pcmcia", "No PCMCIA sockets\n"},
        {"info name", ""},
        {"info irq", ""},
        {"info pic", ""},
        {"info jit", ""},
        {"info registers", "no cpu defined\n"},
        {"info capture", ""},
        {"info mice", "No mouse devices connected\n"},
    });
    std::string help = run("help");
    EXPECT_EQ(help.find("help|? [cmd] -- show the help\n"), 0u);
    EXPECT_NE(help.find("boot_set bootdevice -- define new values for the boot device list\n"),
              std::string::npos);
    std::string log_help = run("help log");
    EXPECT_NE(log_help.find("Log items (comma separated):\nnone       remove all logs\n"),
              std::string::npos);
}

TEST_F(monitor_console, dumps_guest_ram_and_refuses_what_lies_outside)
{
    // With 64 KiB of RAM, 0xffff is the last valid address and 0x10000 the first one outside. Each
    // of the first 32 bytes holds its own address, which makes the byte order visible: the two
    // bytes at 2 read as 0x0302.
    harness::guest_ram ram(0x10000);
    for (int i = 0; i < 32; i++)
        *ram.at(uint64_t(i)) = uint8_t(i);
    *ram.at(0x20) = 'A';
    *ram.at(0x21) = '\n';
    // The checksum rotates its 16-bit value right by one bit before adding each byte. For bytes 0
    // to 3 it goes 0, 1, 0x8000+2, 0x4001+3 = 0x4004, which is 16388. A range that runs past the
    // end is refused under its first address, even where that address itself is inside: 0xffff
    // with two bytes, or 0xff00 with 0x200.
    run_table({
        {"xp /4xb 0", "0000000000000000: 0x00 0x01 0x02 0x03\n"},
        {"xp 8", "0000000000000008: 0x08\n"},  // format x and size 1 kept
        {"xp /2xh 2", "0000000000000002: 0x0302 0x0504\n"},
        {"xp /5w 0",
         "0000000000000000: 0x03020100 0x07060504 0x0b0a0908 0x0f0e0d0c\n"
         "0000000000000010: 0x13121110\n"},
        {"xp /1xg 0", "0000000000000000: 0x0706050403020100\n"},
        {"xp /2ub 0x10", "0000000000000010:  16  17\n"},
        {"xp /2db 0x10", "0000000000000010:  16  17\n"},
        {"xp /1ob 8", "0000000000000008: 010\n"},
        {"xp /2c 0x20", "0000000000000020: 'A' '\\n'\n"},
        // No processor to ask: 32-bit code unless the size says 16.
        {"xp /3i 0",
         "0000000000000000:  add byte ptr [ecx], al\n"
         "0000000000000002:  add al, byte ptr [ebx]\n"
         "0000000000000004:  add al, 0x5\n"},
        {"xp /2ih 0",
         "0000000000000000:  add byte ptr [bx+di], al\n"
         "0000000000000002:  add al, byte ptr [bp+di]\n"},
        {"xp /2i 0xfffe",  // the second runs out of guest RAM
         "000000000000fffe:  add byte ptr [eax], al\n"
         "address 0x0000000000010000 is outside guest RAM\n"},
        {"xp /2xb 0xffff", "address 0x000000000000ffff is outside guest RAM\n"},
        {"xp /1xb 0x100000000", "address 0x0000000100000000 is outside guest RAM\n"},
        {"screendump /nonexistent/screen.ppm",
         "could not save the screen to '/nonexistent/screen.ppm'\n"},
        {"sum 0 4", "16388\n"},  // 0, 1, 0x8002, 0x4004
        {"sum 0 0", "00000\n"},
        {"sum 0xff00 0x200", "address 0x000000000000ff00 is outside guest RAM\n"},
    });
}

TEST_F(monitor_console, x_needs_a_cpu_record)
{
    harness::guest_ram ram(0x1000);
    *ram.at(0) = 0x5a;
    // Without a record the dump stops after the address, which the next
    // line's output then follows.
    ASSERT_EQ(first_cpu, nullptr);
    // The address was printed without a newline, so it is still in the output queue and nothing
    // has reached the channel yet.
    EXPECT_EQ(run("x /1xb 0"), "");
    cpu_x86_init();
    // The first of the two addresses is the one left in the queue by the failed dump; the newline
    // of this dump flushes both together.
    EXPECT_EQ(run("x /1xb 0"), "0000000000000000:0000000000000000: 0x5a\n");
    // The first byte is the last one in the 0x1000 bytes of RAM and the second lies outside, so
    // the dump is refused as a whole.
    EXPECT_EQ(run("x /2xb 0xfff"), "address 0x0000000000000fff is outside guest RAM\n");
    EXPECT_EQ(run("info cpus"), "* CPU #0:\n");
    EXPECT_EQ(run("cpu 0"), "");
    EXPECT_EQ(run("cpu 7"), "Invalid CPU index\n");
}

TEST_F(monitor_console, saves_guest_memory_to_a_file)
{
    // The saved range, 0x100 up to 0x1600, lies within the 0x1800 bytes filled here.
    harness::guest_ram ram(0x2000);
    for (int i = 0; i < 0x1800; i++)
        *ram.at(uint64_t(i)) = uint8_t(i * 7);
    // An absolute path: the size before it is a word of its own.
    std::string saved = (std::filesystem::temp_directory_path() / "monitor_pmemsave.bin").string();
    const char *path = saved.c_str();
    EXPECT_EQ(run(std::string("pmemsave 0x100 0x1500 ") + path), "");
    FILE *f = fopen(path, "rb");
    ASSERT_NE(f, nullptr);
    // The buffer is larger than the expected file, so a file that is too long shows up as a count
    // above 0x1500 instead of being cut to fit.
    std::vector<uint8_t> got(0x2000);
    size_t n = fread(got.data(), 1, got.size(), f);
    fclose(f);
    ASSERT_EQ(n, 0x1500u);
    // Byte i of the file was read from guest address i + 0x100, hence the shift in the expected
    // pattern.
    for (int i = 0; i < 0x1500; i++)
        ASSERT_EQ(got[size_t(i)], uint8_t((i + 0x100) * 7)) << i;
    // 0x1f00 + 0x200 is 0x2100, past the 0x2000 bytes of RAM.
    EXPECT_EQ(run(std::string("pmemsave 0x1f00 0x200 ") + path),
              "address 0x0000000000001f00 is outside guest RAM\n");
    EXPECT_EQ(run("pmemsave 0 1 nonexistent/dir/file"),
              "could not open 'nonexistent/dir/file': No such file or directory\n");
    // On Linux /dev/full can be opened but fails every write with "No space left on device", which
    // reaches the write error separately from the open error above.
    EXPECT_EQ(run("pmemsave 0 1 /dev/full"), "could not write '/dev/full': No space left on device\n");
    EXPECT_EQ(run("memsave 0 1 x.bin"), "no cpu defined\n");
    unlink(path);
}

// The value depends on the port, so a read from the wrong port is noticed.
uint32_t port_value(void *, uint32_t address)
{
    return address == 0x60 ? 0xbeef : 0x12345678;
}

// Writes are noted in order as pairs of port and data; the test empties the list before it starts.
std::vector<std::pair<uint32_t, uint32_t>> port_writes;
void port_write(void *, uint32_t address, uint32_t data)
{
    port_writes.push_back({address, data});
}

TEST_F(monitor_console, reads_io_ports)
{
    // Port 0x60 answers 2-byte reads and 0x71 answers 4-byte reads, while 0x70 takes 1-byte
    // writes. These match the sizes that the commands below use.
    register_ioport_read(0x60, 1, 2, port_value, nullptr);
    register_ioport_read(0x71, 1, 4, port_value, nullptr);
    register_ioport_write(0x70, 1, 1, port_write, nullptr);
    port_writes.clear();
    EXPECT_EQ(run("i/h 0x60"), "portw[0x0060] = 0xbeef\n");
    // With an index after the dot, the command first writes 0x0a to port 0x70 as one byte and then
    // reads the data from the next port, 0x71.
    EXPECT_EQ(run("i/w 0x70 .0x0a"), "portl[0x0071] = 0x12345678\n");
    EXPECT_EQ(port_writes, (std::vector<std::pair<uint32_t, uint32_t>>{{0x70, 0x0a}}));
    EXPECT_EQ(run("i/b 0x10000"), "port 0x10000 is outside the I/O port space\n");
    // 0xffff is a valid port by itself, but with an index the data would come from 0x10000, so the
    // command is refused.
    EXPECT_EQ(run("i/b 0xffff .1"), "port 0xffff is outside the I/O port space\n");
}

std::vector<int> keys_sent;
void record_key(void *, int keycode)
{
    keys_sent.push_back(keycode);
}

TEST_F(monitor_console, sends_keys_pressed_in_order_and_released_in_reverse)
{
    gorf_add_kbd_event_handler(record_key, nullptr);
    struct key_case {
        const char *line;
        const char *output;
        std::vector<int> keys;
    };
    // A release is the press code plus 0x80: 0x1d becomes 0x9d. Delete and kp_enter are extended
    // keys, and their 0xe0 prefix comes before the code both on press and on release. In the
    // failing rows no key is sent at all, not even the valid ctrl before "bogus", since a key
    // pressed without its release would stay down in the guest. A long name is cut to 15
    // characters in the message.
    const std::vector<key_case> cases = {
        {"sendkey ctrl-alt-delete", "", {0x1d, 0x38, 0xe0, 0x53, 0xe0, 0xd3, 0xb8, 0x9d}},
        {"sendkey 0x1e", "", {0x1e, 0x9e}},
        {"sendkey kp_enter", "", {0xe0, 0x1c, 0xe0, 0x9c}},
        {"sendkey ctrl-bogus", "unknown key: 'bogus'\n", {}},
        {"sendkey 0x100", "unknown key: '0x100'\n", {}},
        {"sendkey 0x1z", "unknown key: '0x1z'\n", {}},
        {"sendkey 0x", "unknown key: '0x'\n", {}},
        {"sendkey a-a-a-a-a-a-a-a-a-a-a-a-a-a-a-a-a", "too many keys (at most 16)\n", {}},
        {"sendkey averyveryverylongkeyname", "unknown key: 'averyveryverylo'\n", {}},
    };
    for (const key_case &c : cases) {
        keys_sent.clear();
        EXPECT_EQ(run(c.line), c.output) << c.line;
        EXPECT_EQ(keys_sent, c.keys) << c.line;
    }
    // Takes the recorder out again, so keys sent by later tests do not reach it.
    gorf_add_kbd_event_handler(nullptr, nullptr);
}

TEST_F(monitor_console, mouse_commands_reach_the_current_mouse)
{
    struct move {
        int dx, dy, dz, buttons;
        bool operator==(const move &) const = default;
    };
    // The list is static because a lambda that becomes a plain function pointer cannot capture
    // anything.
    static std::vector<move> moves;
    moves.clear();
    GORFPutMouseEntry *e = gorf_add_mouse_event_handler(
        [](void *, int dx, int dy, int dz, int b) { moves.push_back({dx, dy, dz, b}); }, nullptr,
        0, "test mouse");
    // The pressed buttons are remembered: after mouse_button 4 both moves report 4 as well. A
    // missing third number counts as 0, and 010 is octal, so it arrives as 8.
    run("mouse_button 4");
    run("mouse_move 0x10 -3");
    run("mouse_move 1 2 010");
    EXPECT_EQ(moves, (std::vector<move>{{0, 0, 0, 4}, {16, -3, 0, 4}, {1, 2, 8, 4}}));
    // Releases the button before the handler goes, so that the remembered state does not reach
    // later tests.
    run("mouse_button 0");
    gorf_remove_mouse_event_handler(e);
}

// A capture that describes itself by its number.
struct fake_capture {
    // Stopping only sets a flag and frees nothing, so the test can still look at the object
    // afterwards.
    int id;
    bool destroyed = false;
};
std::vector<fake_capture *> captures;

}  // namespace

// Stands outside the unnamed namespace because the monitor's wavcapture command calls it by its
// external name. It accepts the path "ok.wav" and fails for any other, which gives the test both
// outcomes.
int wav_start_capture(CaptureState *s, const char *path, int freq, int bits, int nchannels)
{
    if (strcmp(path, "ok.wav"))
        return -1;
    // The id is the number of captures made before, so the first is 0 and the second 1.
    auto *c = new fake_capture{int(captures.size())};
    captures.push_back(c);
    s->opaque = c;
    s->ops.info = [](void *o) {
        term_printf("capture %d\n", static_cast<fake_capture *>(o)->id);
    };
    s->ops.destroy = [](void *o) { static_cast<fake_capture *>(o)->destroyed = true; };
    // The commands give the rate and the sample size but no channel count, so 2 has to come from
    // the monitor's default.
    EXPECT_EQ(freq, 44100);
    EXPECT_EQ(bits, 8);
    EXPECT_EQ(nchannels, 2);
    return 0;
}

namespace {

TEST_F(monitor_console, audio_captures_list_newest_first_and_stop_by_position)
{
    // Positions count from the newest capture and move when one is stopped: stopping position 0
    // removes capture 1, and capture 0 then takes its place. Position 5 does not exist, and asking
    // for it changes nothing.
    run_table({
        {"wavcapture ok.wav 44100 8", ""},
        {"wavcapture ok.wav 44100 8", ""},
        {"wavcapture bad.wav 44100 8", "Failed to add wave capture\n"},
        {"info capture", "[0]: capture 1\n[1]: capture 0\n"},
        {"stopcapture 5", ""},
        {"stopcapture 0", ""},
        {"info capture", "[0]: capture 0\n"},
    });
    EXPECT_TRUE(captures[1]->destroyed);
    EXPECT_FALSE(captures[0]->destroyed);
    // Stops the remaining capture, so that the monitor's list is empty for later tests.
    run("stopcapture 0");
}

TEST_F(monitor_console, password_prompt_reads_a_line_without_echoing_it)
{
    // Static, so that the lambda without captures can reach the channel.
    static harness::test_channel *chan = &console();
    GORFBH *typist = gorf_bh_new(
        [](void *) {
            std::vector<uint8_t> line = {'s', '3', 'c', 'r', 't', '\r'};
            chan->deliver(line);
        },
        nullptr);
    // The typist has to be scheduled before the prompt, because monitor_readline returns only
    // after a line has come in; the bytes are delivered while it waits.
    gorf_bh_schedule(typist);
    console().written.clear();
    char buf[8];
    monitor_readline("Password: ", 1, buf, sizeof(buf));
    EXPECT_STREQ(buf, "s3crt");
    std::string shown = without_cr(console().written);
    EXPECT_EQ(shown.find("s3crt"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Password: "), std::string::npos);
    // The monitor's own prompt is back once the password has been taken.
    EXPECT_NE(shown.find("(gorf) "), std::string::npos);
    // Password lines are not added to the history, and the lines sent through run() bypass the
    // editor, so the newest and only possible entry must be missing.
    EXPECT_EQ(std::string(readline_get_history(0) ? readline_get_history(0) : ""), "");
    gorf_bh_delete(typist);
}

TEST_F(monitor_console, an_encrypted_drive_asks_for_its_password)
{
    bdrv_init();
    const char *path = "monitor_encrypted.qcow2";
    ASSERT_EQ(bdrv_create(&bdrv_qcow2, path, 64, nullptr, BLOCK_FLAG_ENCRYPT), 0);
    BlockDriverState *bs = bdrv_new("hdk");
    ASSERT_EQ(bdrv_open2(bs, path, 0, &bdrv_qcow2), 0);
    ASSERT_TRUE(bdrv_is_encrypted(bs));
    static harness::test_channel *chan = &console();
    GORFBH *typist = gorf_bh_new(
        [](void *) {
            std::vector<uint8_t> line = {'h', 'u', 'n', 't', 'e', 'r', '2', '\r'};
            chan->deliver(line);
        },
        nullptr);
    // As with the plain password prompt, the answer is queued first, because gorf_key_check waits
    // for it.
    gorf_bh_schedule(typist);
    console().written.clear();
    // A result of 0 means that the typed password was accepted for the drive.
    EXPECT_EQ(gorf_key_check(bs, "hdk"), 0);
    std::string shown = without_cr(console().written);
    EXPECT_EQ(shown.find("hdk is encrypted.\nPassword: "), 0u) << shown;
    EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
    gorf_bh_delete(typist);
    bdrv_delete(bs);
    unlink(path);
}

TEST_F(monitor_console, ejects_and_changes_removable_media)
{
    bdrv_init();
    // Two images: one image has one writer.
    for (const char *name : {"monitor_medium.img", "monitor_disc.img"}) {
        FILE *f = fopen(name, "wb");
        ASSERT_NE(f, nullptr);
        fputs(std::string(1024, 'm').c_str(), f);
        fclose(f);
    }
    BlockDriverState *hd = bdrv_new("hdm");
    BlockDriverState *cd = bdrv_new("cdm");
    // The type hint makes this drive removable; the other one keeps the default and counts as a
    // fixed disk.
    bdrv_set_type_hint(cd, BDRV_TYPE_CDROM);
    ASSERT_EQ(bdrv_open2(hd, "monitor_medium.img", 0, &bdrv_raw), 0);
    ASSERT_EQ(bdrv_open2(cd, "monitor_disc.img", 0, &bdrv_raw), 0);
    EXPECT_NE(run("info block").find("hdm: type=hd removable=0 file=monitor_medium.img"),
              std::string::npos);
    bdrv_set_locked(cd, 1);
    // The order matters: the lock set above makes the plain eject fail, -f overrides it, the next
    // eject finds no medium, and change puts the disc back. The last row shows that -f also
    // overrides the check for a removable drive.
    run_table({
        {"eject hdm", "device is not removable\n"},
        {"change hdm monitor_medium.img", "device is not removable\n"},
        {"eject cdm", "device is locked\n"},
        {"eject -f cdm", ""},
        {"eject cdm", ""},  // no medium: nothing to do
        {"change cdm monitor_disc.img", ""},
        {"eject -f hdm", ""},
    });
    EXPECT_FALSE(bdrv_is_inserted(hd));
    EXPECT_TRUE(bdrv_is_inserted(cd));
    // A disc in a tray the guest opened is still there to take out.
    bdrv_set_locked(cd, 0);
    // With the tray open the drive reports no medium although its image is still open. Eject must
    // go by the open image, and a null drv shows that it was closed.
    bdrv_eject(cd, 1);
    EXPECT_FALSE(bdrv_is_inserted(cd));
    EXPECT_EQ(run("eject cdm"), "");
    EXPECT_EQ(cd->drv, nullptr);
    bdrv_delete(hd);
    bdrv_delete(cd);
    unlink("monitor_medium.img");
    unlink("monitor_disc.img");
}

TEST_F(monitor_console, quit_ends_the_process_with_status_0)
{
    // The statement runs in a child process, so neither the exit nor the changed log file affects
    // the tests that follow.
    EXPECT_EXIT(
        {
            logfile = stderr;
            monitor_handle_command("quit");
        },
        ::testing::ExitedWithCode(0), "");
}

// A user at the far end of a "tcp:" channel.
class tcp_user {
public:
    explicit tcp_user(int port) : fd_(connect_loopback(port)) {}
    ~tcp_user() { close(fd_); }
    bool ok() const { return fd_ >= 0; }

    // Everything up to the next prompt after the text seen so far.
    std::string until_prompt()
    {
        // Monitor and user share this process, so the event loop has to run while the user waits,
        // or no answer would be produced. MSG_DONTWAIT keeps recv from blocking that loop. The
        // answer is complete when the text ends with the 7 characters of the prompt.
        std::string got;
        run_loop_until([&] {
            char buf[4096];
            ssize_t n;
            while ((n = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
                got.append(buf, size_t(n));
            return got.size() >= 7 && got.compare(got.size() - 7, 7, "(gorf) ") == 0;
        });
        std::string s;
        for (char c : got)
            if (c != '\r')
                s += c;
        return s;
    }
    // Types a line; what came back before the next prompt.
    std::string type(const std::string &line)
    {
        // A carriage return is what the line editor takes as Enter.
        std::string bytes = line + "\r";
        send(fd_, bytes.data(), bytes.size(), 0);
        return until_prompt();
    }

private:
    int fd_;
};

TEST(monitor_over_tcp, answers_a_script_of_commands)
{
    init_loop_clocks();
    console();
    // "nowait" lets the channel open before anyone has connected, which is needed here because the
    // client connects later from the same thread.
    int port = free_loopback_port(SOCK_STREAM);
    std::string where = "tcp:127.0.0.1:" + std::to_string(port) + ",server,nowait";
    CharDriverState *chr = gorf_chr_open(where.c_str());
    ASSERT_NE(chr, nullptr);
    monitor_init(chr, 1);
    tcp_user user(port);
    ASSERT_TRUE(user.ok());
    EXPECT_EQ(user.until_prompt(),
              "GORF 0.9.1 monitor - type 'help' for more information\n(gorf) ");

    struct exchange {
        const char *line;
        const char *answer;  // after the echoed line
    };
    // The history starts at 0 because the earlier tests bypass the editor or type passwords. It
    // already lists "info history" itself, since the editor stores a line before handing it on.
    const exchange script[] = {
        {"help c|cont", "c|cont  -- resume emulation\n"},
        {"print 0x10", "0x10\n"},
        {"p/d 1|2+4", "7\n"},
        {"p 1/0", "division by zero\n"},
        {"info version", "0.9.1\n"},
        {"bogus", "unknown command: 'bogus'\n"},
        {"info history",
         "0: 'help c|cont'\n1: 'print 0x10'\n2: 'p/d 1|2+4'\n3: 'p 1/0'\n4: 'info version'\n"
         "5: 'bogus'\n6: 'info history'\n"},
    };
    for (const exchange &e : script) {
        std::string got = user.type(e.line);
        std::string want = std::string(e.answer) + "(gorf) ";
        // The echo with its cursor sequences comes before the answer, so only the tail is
        // compared. The length check keeps the subtraction below from wrapping around.
        ASSERT_GE(got.size(), want.size()) << e.line << ": " << got;
        EXPECT_EQ(got.substr(got.size() - want.size()), want) << e.line;
        EXPECT_NE(got.find(e.line), std::string::npos) << "echo of " << e.line;
    }

    // The line editor completes a command name from the table.
    EXPECT_NE(user.type("info ver\t").find("0.9.1\n"), std::string::npos);
    // savevm writes the dump of this domain; loadvm reads it back by path.
    logfile = stderr;
    // The number lies between 40000 and 59999 and follows the process id, so that test runs at the
    // same time are unlikely to share a dump file.
    domid = 40000 + int(getpid() % 20000);
    static int saved_value, loaded_value;
    register_savevm(
        "monitor-test", 0, 1, [](GORFFile *f, void *) { gorf_put_be32(f, uint32_t(saved_value)); },
        [](GORFFile *f, void *, int) {
            loaded_value = int(gorf_get_be32(f));
            return 0;
        },
        nullptr);
    saved_value = 0x5eed;
    std::string dump = "/tmp/vyr.gorf-dm." + std::to_string(domid);
    EXPECT_EQ(user.type("savevm snap").find("Failed"), std::string::npos);
    // Cleared after saving, so 0x5eed can only come back from the dump.
    saved_value = 0;
    EXPECT_EQ(user.type("loadvm " + dump).find("Could not"), std::string::npos);
    EXPECT_EQ(loaded_value, 0x5eed);
    unlink(dump.c_str());

    // A line longer than the editor holds is cut, and the monitor goes on.
    std::string cut = user.type(std::string(6000, 'z'));
    // The editor drops characters once its buffer is full, and the message then shows the first
    // 255 of what was kept.
    EXPECT_NE(cut.find("unknown command: '" + std::string(255, 'z') + "'\n"), std::string::npos);
    std::string after = user.type("p 3");
    EXPECT_NE(after.find("\n3\n"), std::string::npos) << after;  // /d from before stays
}

}  // namespace
