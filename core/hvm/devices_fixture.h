// Test fixture of the devices tested with the real local APIC: the guest of
// the platform fixture, whose virtual CPUs each have a local APIC reset as
// creation leaves it. A shared register page leaves the domain only when the
// domain is destroyed, so each vCPU keeps its LAPIC from test to test.
#pragma once

#include "core/domain.h"
#include "core/hvm/platform_fixture.h"
#include "core/hvm/vlapic.h"

namespace platform_test {

class Devices : public Platform {
protected:
    void SetUp() override
    {
        Platform::SetUp();
        for_each_vcpu (d, v) {
            vyr::vlapic &l = v->arch.hvm_vcpu.vlapic;
            if (l.regs == nullptr) {
                ASSERT_EQ(vyr::vlapic_init(v), 0);
            }
            vyr::vlapic_reset(v);
            l.hw.disabled = vyr::VLAPIC_SW_DISABLED;
            l.hw.apic_base_msr = 0xFEE00800ull | (v->vcpu_id == 0 ? 0x100 : 0);
        }
    }
    void TearDown() override
    {
        for_each_vcpu (d, v)
            vyr::destroy_periodic_time(&v->arch.hvm_vcpu.vlapic.pt);
        Platform::TearDown();
    }
};

}  // namespace platform_test
