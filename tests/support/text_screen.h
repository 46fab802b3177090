// Reading the standard VGA's text screen of a gorf-dm run through its
// monitor, and polling for a condition while the run lasts.
#pragma once

#include "tests/support/monitor_client.h"

#include <stdint.h>
#include <stdlib.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// Polls every 100 ms until the condition holds, `limit` has passed or the
// run has ended.
template <class Pred>
bool within(pid_t run, std::chrono::seconds limit, Pred pred)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end || has_ended(run))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// `count` 16-bit words of guest memory from `addr`, read through the
// monitor's physical memory dump; fewer when the dump stops short. Only
// lines that continue the dump at the expected address count, so the
// monitor's echo of the command line is skipped.
inline std::vector<uint16_t> read_guest_words(int monitor, uint64_t addr, int count)
{
    std::ostringstream command;
    command << "xp /" << count << "hx 0x" << std::hex << addr << "\r";
    send(monitor, command.str().data(), command.str().size(), MSG_NOSIGNAL);
    std::istringstream lines(until_prompt(monitor));
    std::vector<uint16_t> words;
    for (std::string line; std::getline(lines, line);) {
        char *rest = nullptr;
        uint64_t at = strtoull(line.c_str(), &rest, 16);
        if (at != addr + words.size() * 2 || *rest != ':')
            continue;
        std::istringstream items(rest + 1);
        for (std::string item; items >> item;)
            words.push_back(uint16_t(strtoul(item.c_str(), nullptr, 16)));
    }
    return words;
}

constexpr uint64_t text_buffer = 0xb8000;

// The 80x25 character cells (character in the low byte, attribute in the
// high byte).
inline std::vector<uint16_t> read_text_buffer(int monitor)
{
    return read_guest_words(monitor, text_buffer, 2000);
}

}  // namespace test_support
