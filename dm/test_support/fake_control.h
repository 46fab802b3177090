// A stand-in for the control library in the device model's unit tests: every
// request is recorded with a copy of its record, guest RAM is anonymous
// memory mapped chunk by chunk, and a test may answer any request itself.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

struct fake_request {
    uint32_t code;                 // the request's code (ZALT...)
    uint32_t cmd;                  // sub-operation of hvm_op and memory_op
    std::vector<uint8_t> record;   // the operation's record as sent
};

struct fake_control {
    std::vector<fake_request> requests;
    // The answer to a request other than ZALTVMAPPINGS (default 0). The
    // record may be written as the driver would.
    std::function<int(uint32_t code, uint32_t cmd, void *record)> answer;
    // Guest RAM made by ZALTVMAPPINGS, one address per chunk.
    std::vector<uint8_t *> chunks;
    uint32_t ram_pages = 0;
    int vmappings_result = 0;

    void reset();
    std::vector<fake_request> of(uint32_t code) const;
};

extern fake_control fake;
