// Test fixture of the core runtime: a fake host with host CPUs, a booted
// runtime on it (idle domain, timers, soft interrupts, control domain) and
// controllable stand-ins for the subsystems that plug into the runtime.
#pragma once

#include <functional>

#include <gtest/gtest.h>

#include "core/domain.h"
#include "tests/support/fake_cpus.h"
#include "tests/support/fake_host.h"

namespace runtime_test {

// What the stand-ins for later subsystems do.
struct later_ops {
    bool hvm_vcpu_up = true;               // HVM set-up brings virtual CPU 0 up
    std::function<void()> vmentry;         // one guest entry and exit
    std::function<bool(vyr::vcpu *)> events_pending;
    std::function<long()> domctl;          // the control operation
    int physmap_calls = 0;
    int vmx_do_resume_calls = 0;
    int hvm_copies = 0;                    // copies into an HVM guest's memory
    int hvm_do_resume_calls = 0;
    unsigned long ioreq_gfn = 0, buf_ioreq_gfn = 0;
};
later_ops &ops();

// Boots the runtime on host CPUs of the mask (lowest = core CPU 0); the
// calling thread stands for core CPU 0.
void boot(uint64_t host_mask);

// Runs fn on a new thread standing for host CPU `host` and waits for it.
void on_host_cpu(unsigned int host, const std::function<void()> &fn);

class Runtime : public ::testing::Test {
protected:
    void SetUp() override { boot(0b110); }  // host CPUs 1 and 2
};

}  // namespace runtime_test
