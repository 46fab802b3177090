// The processor model's leaf 1 features, which the guest's CPUID passes on,
// against the guest execution: each feature the model offers has its
// instructions carried out, and an instruction of each feature it does not
// offer is #UD, even with CR4 enabling SSE.
#include <gtest/gtest.h>

#include <vector>

#include "platform/cpu/cpu_model.h"
#include "platform/cpu/guest_test_machine.h"
#include "platform/cpu/vmcs_fields.h"

namespace pc = platform::cpu;
using namespace guest_test;

namespace {

struct feature_case {
    const char *name;
    unsigned edx_bit;
    std::vector<uint8_t> code;  // then HLT
    bool offered;
};

const feature_case kFeatures[] = {
    {"FPU: FLD1, FSTP", 0, {0xD9, 0xE8, 0xDD, 0xD8}, true},
    {"TSC: RDTSC", 4, {0x0F, 0x31}, true},
    {"CX8: CMPXCHG8B", 8, {0x0F, 0xC7, 0x0D, 0x00, 0x00, 0x04, 0x00}, true},
    {"CMOV: CMOVZ", 15, {0x0F, 0x44, 0xC1}, true},
    {"FXSR: FXSAVE", 24, {0x0F, 0xAE, 0x05, 0x00, 0x00, 0x04, 0x00}, true},
    {"CLFLUSH", 19, {0x0F, 0xAE, 0x3D, 0x00, 0x00, 0x04, 0x00}, false},
    {"MMX: PADDB", 23, {0x0F, 0xFC, 0xC1}, false},
    {"SSE: MOVAPS", 25, {0x0F, 0x28, 0xC1}, false},
    {"SSE2: MOVAPD", 26, {0x66, 0x0F, 0x28, 0xC1}, false},
};

TEST(OfferedFeatures, TheModelOffersWhatTheGuestExecutionCarriesOut)
{
    const uint32_t edx = pc::model_cpuid(kCpu, 1, 0).edx;
    for (const feature_case &c : kFeatures) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bool(edx & 1u << c.edx_bit), c.offered);
        guest_machine m;
        std::vector<uint8_t> code = c.code;
        code.push_back(0xF4);
        m.load(kCode, code.data(), code.size());
        m.set(pc::GUEST_CR4, m.get(pc::GUEST_CR4) | 0x600);  // OSFXSR, OSXMMEXCPT
        m.set(pc::EXCEPTION_BITMAP, m.get(pc::EXCEPTION_BITMAP) | 1u << 6);
        m.enter();
        ASSERT_FALSE(m.fell_through) << "error " << m.get(pc::VM_INSTRUCTION_ERROR);
        if (c.offered) {
            EXPECT_EQ(m.get(pc::VM_EXIT_REASON), 12u) << "the HLT after it";
            EXPECT_EQ(m.get(pc::GUEST_RIP), kCode + c.code.size());
        } else {
            EXPECT_EQ(m.get(pc::VM_EXIT_REASON), 0u);
            EXPECT_EQ(m.get(pc::VM_EXIT_INTR_INFO), 0x80000306u) << "#UD";
            EXPECT_EQ(m.get(pc::GUEST_RIP), uint64_t(kCode));
        }
    }
}

}  // namespace
