// Status reads through the write-back word, and the halted waits of ordinary mode.
#include <gtest/gtest.h>

#include "platform/hal/hal.h"
#include "platform/nt/guest_runtime.h"
#include "platform/nt/io.h"
#include "src/zicapi/tests/zic_fixture.h"

namespace zictest {
namespace {

class ZicWaitTest : public ZicSystem {
protected:
    // A message for the peer's priority FIFO.
    static std::vector<std::uint8_t> Priority(std::uint8_t fill) {
        std::vector<std::uint8_t> m(4 + 16);
        ULONG cw = 0;
        ZicApiMakeControlWord(&cw, 4, 1, 16, 0);
        std::memcpy(m.data(), &cw, 4);
        for (int i = 0; i < 16; ++i) m[4 + i] = static_cast<std::uint8_t>(fill + i);
        return m;
    }
    // Connects a service routine to the card's interrupt as a transport does: the vector, IRQL
    // and affinity the HAL gives for the card's PCI level (5), level-sensitive and shared.
    static NTSTATUS ConnectAtTheCardsIrql(PKINTERRUPT* object, PKSERVICE_ROUTINE routine, PVOID context) {
        KIRQL irql = 0;
        KAFFINITY affinity = 0;
        const ULONG vector = HalGetInterruptVector(PCIBus, 0, 5, 5, &irql, &affinity);
        EXPECT_EQ(vector, kVector);
        return IoConnectInterrupt(object, routine, context, nullptr, vector, irql, irql, LevelSensitive, TRUE, affinity,
                                  FALSE);
    }
    // Puts a CE adapter in ordinary mode, as its transport does when the CE is not in lockstep.
    static void Ordinary(ZIC_ADAPTER* a) {
        ZicApiDisableStatusWriteback(a);
        ASSERT_EQ(ZicApiEnableFeatures(a, ZIC_FEATURE_INTERRUPT_MODE), STATUS_SUCCESS);
    }
};

struct Isr {
    ZIC_ADAPTER* adapter = nullptr;
    int runs = 0;
    ULONG lastStatus = 0;
    static BOOLEAN Service(PKINTERRUPT, PVOID context) {
        auto* self = static_cast<Isr*>(context);
        BOOLEAN waited = FALSE;
        self->lastStatus = ZicApiReadInterruptStatus(self->adapter, &waited);
        ++self->runs;
        return TRUE;
    }
};

TEST_F(ZicWaitTest, ReadStatusSkipsTheRegisterOnlyForAnUnchangedWritebackWord) {
    Build(1, 1);
    BringUp(zic::PORT_ACTIVE);
    Node& n = ce_[1];
    On(n, [&] {
        ZIC_ADAPTER* a = &n.adapter;
        ASSERT_TRUE(a->State & ZIC_STATE_WRITEBACK);
        const ULONG word = *reinterpret_cast<volatile ULONG*>(n.work + 1328);
        struct Case {
            const char* what;
            ULONG bits;
            BOOLEAN compare;
            ULONG last;
            bool writeback;
            BOOLEAN read;
        } cases[] = {
            {"write-back bit, word unchanged", 0x8, TRUE, word, true, FALSE},
            {"write-back bit, word moved", 0x8, TRUE, word ^ 0x40, true, TRUE},
            {"no compare asked", 0x20000, FALSE, word, true, TRUE},
            {"bit the word does not serve", 0x100000, TRUE, word, true, TRUE},
            {"write-back off", 0x8, TRUE, word, false, TRUE},
        };
        for (const Case& c : cases) {
            if (!c.writeback) ZicApiDisableStatusWriteback(a);
            ULONG status = 0xDEADBEEF;
            ULONG last = c.last;
            const auto readsBefore = n.card->counters().statusReads;
            EXPECT_EQ(ZicApiReadStatus(a, c.bits, &status, &last, c.compare), c.read) << c.what;
            EXPECT_EQ(n.card->counters().statusReads - readsBefore, c.read ? 1u : 0u) << c.what;
            if (c.read) {
                EXPECT_EQ(status, n.card->ReadRegister(zic::REG_STATUS)) << c.what;
                if (c.writeback) {
                    EXPECT_EQ(last, word) << c.what << ": the word read is remembered";
                }
            } else {
                EXPECT_EQ(status, 0xDEADBEEFu) << c.what;
            }
        }
        EXPECT_FALSE(ZicApiReadStatus(a, 0x8, nullptr, nullptr, FALSE));
        // A change the card writes back is seen through the word: a command's done bit.
        ZicApiEnableStatusWriteback(a);
        ULONG last = *reinterpret_cast<volatile ULONG*>(n.work + 1328);
        ULONG status = 0;
        ULONG value = 0;
        ASSERT_EQ(ZicApiReadStatusWord(a, 1, &value), STATUS_SUCCESS);
        ZicApiSetInterruptMask(a, 0);
        n.card->WriteMemory32(zic::kControlArea + zic::CA_COMMAND_CODE, 4);
        n.card->WriteRegister(zic::REG_DOORBELL, 2);
        EXPECT_FALSE(ZicApiReadStatus(a, 0x20000, &status, &last, TRUE));
        ZicApiDelay(a, 100);
        ASSERT_TRUE(ZicApiReadStatus(a, 0x20000, &status, &last, TRUE));
        EXPECT_TRUE(status & 0x20000);
        EXPECT_FALSE(ZicApiReadStatus(a, 0x20000, &status, &last, TRUE)) << "unchanged since that read";
    });
}

TEST_F(ZicWaitTest, OrdinaryModeCommandsHaltForTheirInterrupt) {
    Build(1, 1);
    BringUp(zic::PORT_ACTIVE);
    Node& n = ce_[1];
    On(n, [&] {
        ZIC_ADAPTER* a = &n.adapter;
        Ordinary(a);
        ZicApiSetInterruptMask(a, 0x10 | 0x800000);
        // The command lock keeps the interrupt routine out: the halted wait takes the card's
        // interrupt itself, and leaves the mask as it found it.
        for (ULONG index : {1u, 2u, 5u}) {
            const auto reads = n.card->counters().statusReads;
            ULONG value = 0;
            EXPECT_EQ(ZicApiReadStatusWord(a, index, &value), STATUS_SUCCESS) << index;
            EXPECT_LE(n.card->counters().statusReads - reads, 6u) << "a halted command does not poll";
            EXPECT_EQ(ZicApiGetInterruptMask(a), 0x10u | 0x800000u);
            EXPECT_EQ(n.card->ReadRegister(zic::REG_INTERRUPT_MASK), 0x10u | 0x800000u);
            EXPECT_EQ(n.card->ReadRegister(zic::REG_STATUS) & 0x20000, 0u) << "command-done taken";
            EXPECT_EQ(a->WaitBits, 0u);
        }
        ULONG value = 0;
        EXPECT_EQ(ZicApiReadStatusWord(a, 1, &value), STATUS_SUCCESS);
        EXPECT_EQ(value & 7, 1u);  // CE1's card
        // Command-done left enabled by the caller: the halt's interrupt was not the command's.
        ZicApiEnableInterrupts(a, 0x20000);
        EXPECT_EQ(ZicApiReadStatusWord(a, 1, &value), STATUS_ZICAPI_ADAPTER_FAILURE);
        ZicApiDisableInterrupts(a, 0x20000);
        // The exchange completes through the halted wait as well.
        const ULONG own[2] = {7, 8};
        ASSERT_EQ(ZicApiStartMetacontrolExchange(a, own), STATUS_SUCCESS);
        EXPECT_EQ(ZicApiCompleteMetacontrolExchange(a), STATUS_ZICAPI_EXCHANGE_DONE);
        EXPECT_EQ(ZicApiGetInterruptMask(a), 0x10u | 0x800000u);
    });
}

TEST_F(ZicWaitTest, HaltedWaitEndsAtTheInterruptRoutineOrItsLimit) {
    Build(1, 1);
    BringUp(zic::PORT_ACTIVE);
    Node& ce = ce_[1];
    Isr isr;
    isr.adapter = &ce.adapter;
    PKINTERRUPT object = nullptr;
    On(ce, [&] {
        ASSERT_EQ(ConnectAtTheCardsIrql(&object, &Isr::Service, &isr), STATUS_SUCCESS);
        Ordinary(&ce.adapter);
    });
    // A priority message from the IOP 3 ms into the wait ends it through the interrupt routine.
    sim::TimeNs ended = 0;
    Spawn(*iop_[1].machine, 12, [&] {
        KeStallExecutionProcessor(3000);
        EXPECT_EQ(ZicApiSendPriorityMessage(&iop_[1].adapter, Priority(0x30).data(), 20), STATUS_SUCCESS);
    });
    const sim::TimeNs start = Now();
    On(ce, [&] {
        ZIC_ADAPTER* a = &ce.adapter;
        const auto reads = ce.card->counters().statusReads;
        const int runs = isr.runs;
        EXPECT_EQ(ZicApiWaitCondition(a, ZIC_COND_PRIORITY, 1), STATUS_SUCCESS) << "no time-out on a halted wait";
        ended = Now();
        EXPECT_GT(isr.runs, runs);
        EXPECT_LE(ce.card->counters().statusReads - reads, 4u) << "the processor idled, it did not poll";
        EXPECT_EQ(ZicApiGetInterruptMask(a), 0u);
        std::uint8_t buf[64];
        ULONG length = 0;
        EXPECT_EQ(ZicApiReadPriorityMessage(a, buf, sizeof buf, &length), STATUS_SUCCESS);
        EXPECT_EQ(buf[4], 0x30);
        EXPECT_EQ(ZicApiWaitConditionHalted(a, 5), STATUS_ZICAPI_INVALID_ARGUMENT);
    });
    EXPECT_GE(ended - start, 3 * sim::kNsPerMs);
    EXPECT_LT(ended - start, 4 * sim::kNsPerMs);
    // Nothing comes: the wait gives up at its limit, not before.
    On(ce, [&] {
        const sim::TimeNs begin = Now();
        EXPECT_EQ(ZicApiWaitConditionHalted(&ce.adapter, ZIC_COND_SYSERR), STATUS_ZICAPI_TIMEOUT);
        EXPECT_GE(Now() - begin, static_cast<sim::TimeNs>(kZicHaltLimitMs) * sim::kNsPerMs);
        EXPECT_EQ(ce.adapter.WaitBits, 0u);
        IoDisconnectInterrupt(object);
    });
}

// On a CE that runs its operating system the card's line goes through the IO APIC and the guest's
// interrupt table: a halted wait of host code still receives it through its interrupt routine.
TEST_F(ZicWaitTest, HaltedWaitReceivesTheInterruptOnACeRunningItsOperatingSystem) {
    Build(1, 1);
    BringUp(zic::PORT_ACTIVE);
    Node& ce = ce_[1];
    Isr isr;
    isr.adapter = &ce.adapter;
    PKINTERRUPT object = nullptr;
    On(ce, [&] {
        ASSERT_EQ(platform::guest::CeStartOperatingSystem({}), STATUS_SUCCESS);
        ASSERT_EQ(ConnectAtTheCardsIrql(&object, &Isr::Service, &isr), STATUS_SUCCESS);
        Ordinary(&ce.adapter);
    });
    Spawn(*iop_[1].machine, 12, [&] {
        KeStallExecutionProcessor(3000);
        EXPECT_EQ(ZicApiSendPriorityMessage(&iop_[1].adapter, Priority(0x40).data(), 20), STATUS_SUCCESS);
    });
    On(ce, [&] {
        const int runs = isr.runs;
        EXPECT_EQ(ZicApiWaitCondition(&ce.adapter, ZIC_COND_PRIORITY, 1), STATUS_SUCCESS);
        EXPECT_GT(isr.runs, runs);
        IoDisconnectInterrupt(object);
    });
    EXPECT_TRUE(platform::guest::OperatingSystemRuns(*ce.machine));
}

// The card's interrupt is level-sensitive: a second priority message arriving while the first is
// still held keeps the line up, so a routine that reads one message per call is called again.
struct OneMessagePerCall {
    ZIC_ADAPTER* adapter = nullptr;
    int calls = 0;
    std::vector<std::uint8_t> firstBytes;
    KIRQL irql = 0;
    static BOOLEAN Service(PKINTERRUPT, PVOID context) {
        auto* self = static_cast<OneMessagePerCall*>(context);
        ++self->calls;
        self->irql = KeGetCurrentIrql();
        const ULONG status = ZicApiReadInterruptStatusRegister(self->adapter) & ZicApiGetInterruptMask(self->adapter);
        if (!(status & zic::ST_PRIORITY_PENDING)) return FALSE;
        std::uint8_t buf[64];
        ULONG length = 0;
        if (ZicApiReadPriorityMessage(self->adapter, buf, sizeof buf, &length) == STATUS_SUCCESS) self->firstBytes.push_back(buf[4]);
        return TRUE;
    }
};

TEST_F(ZicWaitTest, BackToBackPriorityMessagesBothReachAnIsrThatReadsOnePerCall) {
    Build(1, 1);
    BringUp(zic::PORT_ACTIVE);
    Node& iop = iop_[1];
    OneMessagePerCall isr;
    isr.adapter = &iop.adapter;
    PKINTERRUPT object = nullptr;
    On(iop, [&] {
        ASSERT_EQ(ConnectAtTheCardsIrql(&object, &OneMessagePerCall::Service, &isr), STATUS_SUCCESS);
        ZicApiEnableInterrupts(&iop.adapter, zic::ST_PRIORITY_PENDING);
    });
    // The IOP's processor is held above the card's IRQL while both messages arrive: the second
    // comes while the first still holds the line.
    Spawn(*iop.machine, 12, [&] {
        KIRQL old;
        KeRaiseIrql(HIGH_LEVEL, &old);
        KeStallExecutionProcessor(2000);
        KeLowerIrql(old);
    });
    On(ce_[1], [&] {
        EXPECT_EQ(ZicApiSendPriorityMessage(&ce_[1].adapter, Priority(0x40).data(), 20), STATUS_SUCCESS);
        EXPECT_EQ(ZicApiSendPriorityMessage(&ce_[1].adapter, Priority(0x50).data(), 20), STATUS_SUCCESS);
    });
    EXPECT_EQ(isr.calls, 0) << "held off while the processor is above the card's IRQL";
    RunFor(3 * sim::kNsPerMs);
    EXPECT_EQ(isr.firstBytes, (std::vector<std::uint8_t>{0x40, 0x50}));
    EXPECT_EQ(isr.irql, 21) << "the IRQL the HAL gives for PCI level 5";
    EXPECT_FALSE(platform::InterruptLineHeld(*iop.machine, kVector)) << "both read: the line is down";
    const int calls = isr.calls;
    RunFor(sim::kNsPerMs);
    EXPECT_EQ(isr.calls, calls) << "nothing more once the FIFO is empty";
    On(iop, [&] { IoDisconnectInterrupt(object); });
}

}  // namespace
}  // namespace zictest
