// The test fixture around a scripted-guest session (scripted_guest.h).
#pragma once

#include "tests/support/scripted_guest.h"

#include <gtest/gtest.h>

namespace scripted_guest {

// A test with a fresh session; the image keeps one guest per load.
class Image : public testing::Test {
protected:
    static constexpr uint32_t kGuestPages = session::kGuestPages;

    void SetUp() override;
    void TearDown() override;

    int call(uint32_t code, void *in, uint32_t len);
    void create_guest(const exit_case *cases, size_t count, uint32_t final_reason);
    int run() { return call(ZALTEXECUTE, nullptr, 0); }
    // Checks every case against the state the next entry found.
    void check_cases() const;

    size_t entries() const { return s_.entries(); }
    const snapshot &entry(size_t i) const { return s_.entry(i); }
    // The case whose exit the core handled last.
    size_t current_case() const { return entries() - 1; }
    uint8_t *guest_ram() const { return s_.guest_ram(); }
    ioreq *request_slot() const { return s_.request_slot(); }

private:
    session s_;
    bool started_ = false;
    const exit_case *cases_ = nullptr;
    size_t count_ = 0;
};

}  // namespace scripted_guest
