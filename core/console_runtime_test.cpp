// The console's keys and crash line on a booted runtime.
#include "core/runtime_fixture.h"

#include <cstring>
#include <string>
#include <thread>

#include "core/bug.h"
#include "core/keyhandler.h"
#include "core/sched.h"

namespace {

using namespace vyr;

// Each test starts on a booted runtime with freshly registered keys and an empty print record, so
// the tests can compare output from position 0.
class ConsoleKeys : public runtime_test::Runtime {
protected:
    void SetUp() override
    {
        Runtime::SetUp();
        std::memset(key_table, 0, sizeof(key_table));
        initialize_keytable();
        // Cleared last, because booting and registering the keys may print and would shift the
        // fixed prefixes the tests compare.
        fake_host::printed().clear();
    }
    const std::string &out() { return fake_host::printed(); }
};

TEST_F(ConsoleKeys, DomainDumpShowsEachDomainAndItsVcpus)
{
    // Bits 0 and 1 are set, which the dump must join into the range {0-1}.
    dom0->domain_dirty_cpumask = 0x3;
    zalt_handle_keypress('q');
    // The literal is 42 characters long; the time that follows changes from run to run, so the
    // comparison stops before it.
    EXPECT_EQ(out().substr(0, 42), "'q' pressed -> dumping domain info (now=0x");
    EXPECT_NE(out().find("General information for domain 0:\n"), std::string::npos);
    EXPECT_NE(out().find(" dirty_cpus={0-1}\n"), std::string::npos);
    EXPECT_NE(out().find("    handle=00000000-0000-0000-0000-000000000000 vm_assist=00000000\n"), std::string::npos);
    EXPECT_NE(out().find("Memory pages belonging to domain 0:\n"), std::string::npos);
    EXPECT_NE(out().find("VCPU information and callbacks for domain 0:\n"), std::string::npos);
    EXPECT_NE(out().find("    VCPU0: CPU0 [has="), std::string::npos);
    EXPECT_NE(out().find("    CPU0 softirq: "), std::string::npos);
}

TEST_F(ConsoleKeys, PeriodicTimerLine)
{
    vcpu *v = dom0->vcpu[0];
    // A period of 10 ms gives 1000 / 10 = 100 Hz in the expected line.
    v->periodic_period = MILLISECS(10);
    zalt_handle_keypress('q');
    EXPECT_NE(out().find("    100 Hz periodic timer (period 10 ms)\n"), std::string::npos);
    fake_host::printed().clear();
    v->periodic_period = 0;
    zalt_handle_keypress('q');
    EXPECT_NE(out().find("    No periodic timer\n"), std::string::npos);
}

TEST_F(ConsoleKeys, DomainDumpWakesAParkedRunner)
{
    ::vm_info vm{};
    vcpu *v = dom0->vcpu[0];
    hostsched_setup_vm(v, &vm);
    // Counted after the setup, so that the difference below comes from the dump alone.
    int wakes = fake_cpus::wakes();
    zalt_handle_keypress('q');
    EXPECT_NE(out().find("    Notifying vcpu (halted "), std::string::npos);
    EXPECT_EQ(fake_cpus::wakes(), wakes + 1);
}

TEST_F(ConsoleKeys, RegisterDumpVisitsEveryOnlineCpu)
{
    // Kicks are delivered just around the keypress, so that CPU1 takes part in the dump.
    fake_cpus::deliver_kicks(true);
    zalt_handle_keypress('d');
    fake_cpus::deliver_kicks(false);
    EXPECT_EQ(out().substr(0, 33), "'d' pressed -> dumping registers\n");
    size_t cpu0 = out().find("\n*** Dumping CPU0 host state: ***\n*** Dumping CPU0 guest state: ***\n"
                             "No guest context (CPU is idle).\n");
    size_t cpu1 = out().find("\n*** Dumping CPU1 host state: ***\n");
    EXPECT_NE(cpu0, std::string::npos) << out();
    EXPECT_NE(cpu1, std::string::npos) << out();
    // npos is the largest size_t, so this comparison alone would pass with the CPU1 header
    // missing; the two checks above rule that out.
    EXPECT_LT(cpu0, cpu1);
    EXPECT_NE(out().find("*** Dumping CPU1 guest state: ***\n"), std::string::npos);
}

TEST_F(ConsoleKeys, Dom0RegistersKey)
{
    zalt_handle_keypress('0');
    // The text is cut before the register values, leaving the two heading lines to compare.
    EXPECT_EQ(out().substr(0, out().find("EIP:")),
              "'0' pressed -> dumping Dom0's registers\n*** Dumping Dom0 vcpu#0 state: ***\n");
}

TEST_F(ConsoleKeys, DomainCrashNamesWhereItWasCalled)
{
    domain *d = domain_create(7, 0, 0);
    ASSERT_NE(d, nullptr);
    fake_host::printed().clear();
    domain_crash(d);
    // Must stay directly below the crash call, since the expected line number is counted back from
    // here.
    int line = __LINE__ - 1;
    EXPECT_EQ(out().substr(0, out().find('\n') + 1),
              std::string("domain_crash called from ") + __FILE__ + ":" + std::to_string(line) + "\n");
    EXPECT_TRUE(d->is_shutting_down);
}

// Messages printed on two CPUs at once reach the host whole: printk and
// zalt_printk share one lock, so the host's print is never entered twice.
TEST(ConsoleConcurrency, MessagesFromTwoCpusDoNotInterleave)
{
    runtime_test::boot(0b11);
    zalt_printk_enabled = 1;
    auto writer = [](unsigned int host, char c) {
        // The recursive lock tells owners apart by CPU number; with the same number in both
        // threads it would nest instead of excluding one of them.
        fake_cpus::set_host_cpu(host);
        std::string text(200, c);
        for (int i = 0; i < 300; i++) {
            // Odd rounds use printk and even ones zalt_printk, 150 each per thread, so both paths
            // compete for the lock.
            if (i % 2)
                printk("%s\n", text.c_str());
            else
                zalt_printk("%s\n", text.c_str());
        }
    };
    std::thread t0(writer, 0, 'a'), t1(writer, 1, 'b');
    t0.join();
    t1.join();
    zalt_printk_enabled = 0;
    fake_cpus::set_host_cpu(0);

    const std::string &out = fake_host::printed();
    size_t pos = 0;
    int lines = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        std::string line = out.substr(pos, nl - pos);
        ASSERT_EQ(line.size(), 200u) << "line " << lines;
        // Together with the length check this catches mixing: a torn message would give a line of
        // another length or one holding both letters.
        ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "line " << lines;
        pos = nl + 1;
        lines++;
    }
    // Two threads with 300 messages each make 600 lines, so none was lost.
    EXPECT_EQ(lines, 600);
}

}  // namespace
