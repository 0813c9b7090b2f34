// Adapter access, initialisation, modes, features, interrupts, conditions, waits and commands.
#include "src/zicapi/zicapi.h"

#include <cstring>
#include <exception>

#include "platform/hal/hal.h"
#include "platform/hal/pci.h"
#include "platform/nt/ke.h"
#include "platform/zic/card.h"

namespace zic = platform::zic;

namespace {

constexpr USHORT kDefaultTimeouts[5] = {170, 40, 225, 225, 190};
constexpr ULONG kCommandTimeoutTicks = 2000;
constexpr ULONG kWritebackOffset = 1328;  // the status write-back word inside the working block
constexpr ULONG kWritebackConditions = 0x700CF;

// The library's interrupt-safe spin locks: the processor goes to HIGH_LEVEL, then spins on bit 0.
class AdapterLock {
public:
    explicit AdapterLock(ULONG& word) : word_(word) {
        KeRaiseIrql(HIGH_LEVEL, &old_);
        while (word_ & 1) KeStallExecutionProcessor(1);
        word_ |= 1;
    }
    // Lowering the IRQL lets in an interrupt that came meanwhile, whose routine may stop the
    // machine: the stop unwinds through here. A stop that unwinds from inside the lock leaves the
    // stopped machine's IRQL as it is.
    ~AdapterLock() noexcept(false) {
        word_ &= ~1u;
        if (std::uncaught_exceptions() == 0) KeLowerIrql(old_);
    }
    AdapterLock(const AdapterLock&) = delete;
    AdapterLock& operator=(const AdapterLock&) = delete;

private:
    ULONG& word_;
    KIRQL old_ = PASSIVE_LEVEL;
};

ULONG Reg(ZIC_ADAPTER* a, ULONG offset) { return zicapi::ReadReg(a, offset); }
void SetReg(ZIC_ADAPTER* a, ULONG offset, ULONG value) { zicapi::WriteReg(a, offset, value); }
ULONG Ca(ZIC_ADAPTER* a, ULONG offset) { return zicapi::ReadMem32(a, zic::kControlArea + offset); }
void SetCa(ZIC_ADAPTER* a, ULONG offset, ULONG value) { zicapi::WriteMem32(a, zic::kControlArea + offset, value); }
bool IsIop(const ZIC_ADAPTER* a) { return (a->Role & ZIC_ROLE_IOP) != 0; }

volatile ULONG* WritebackWord(ZIC_ADAPTER* a) {
    return reinterpret_cast<volatile ULONG*>(a->SaveArea + kWritebackOffset);
}

void ControlReadModifyWrite(ZIC_ADAPTER* a, ULONG set, ULONG clear) {
    AdapterLock lock(a->RegisterLock);
    const ULONG v = Reg(a, zic::REG_CONTROL);
    SetReg(a, zic::REG_CONTROL, ((v | set) & ~clear) & ~zic::CTL_READY);
}

bool StatusCondition(ULONG n) { return n == 4 || (n >= 8 && n <= 12) || n == 17 || n == 22; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Access and initialisation

ULONG zicapi::ReadReg(const ZIC_ADAPTER* a, ULONG offset) {
    return READ_PORT_ULONG(reinterpret_cast<PULONG>(static_cast<ULONG_PTR>(a->IoBase + offset)));
}
void zicapi::WriteReg(const ZIC_ADAPTER* a, ULONG offset, ULONG value) {
    WRITE_PORT_ULONG(reinterpret_cast<PULONG>(static_cast<ULONG_PTR>(a->IoBase + offset)), value);
}
// Memory accesses stay inside the card's memory: a range past it reads as all ones and is not
// written.
void zicapi::ReadMem(const ZIC_ADAPTER* a, ULONG offset, void* out, ULONG length) {
    if (offset > zic::kMemorySize || length > zic::kMemorySize - offset) {
        std::memset(out, 0xFF, length);
        return;
    }
    READ_REGISTER_BUFFER_UCHAR(a->Memory + offset, static_cast<PUCHAR>(out), length);
}
void zicapi::WriteMem(const ZIC_ADAPTER* a, ULONG offset, const void* in, ULONG length) {
    if (offset > zic::kMemorySize || length > zic::kMemorySize - offset) return;
    WRITE_REGISTER_BUFFER_UCHAR(a->Memory + offset, static_cast<const UCHAR*>(in), length);
}
ULONG zicapi::ReadMem32(const ZIC_ADAPTER* a, ULONG offset) {
    UCHAR b[4];
    ReadMem(a, offset, b, 4);
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<ULONG>(b[3]) << 24;
}
void zicapi::WriteMem32(const ZIC_ADAPTER* a, ULONG offset, ULONG value) {
    const UCHAR b[4] = {static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8), static_cast<UCHAR>(value >> 16),
                        static_cast<UCHAR>(value >> 24)};
    WriteMem(a, offset, b, 4);
}

// On a CE whose operating system runs, the CE processor's time-stamp counter; elsewhere (an IOP,
// a CE's firmware) the performance counter.
ULONGLONG ZicApiReadTsc() {
    ULONGLONG value = 0;
    if (HalReadCeTimeStampCounter(&value, nullptr)) return value;
    return static_cast<ULONGLONG>(KeQueryPerformanceCounter(nullptr).QuadPart);
}

namespace {
// An adapter's time goes on in the counter it was calibrated with, so that one set up before the
// CE's operating system ran keeps its units.
ULONGLONG ReadTsc(const ZIC_ADAPTER* a) {
    ULONGLONG value = 0;
    if ((a->Flags & ZIC_FLAG_CE_TIME_STAMP) != 0 && HalReadCeTimeStampCounter(&value, nullptr)) return value;
    return static_cast<ULONGLONG>(KeQueryPerformanceCounter(nullptr).QuadPart);
}
// The rate of that counter, in counts per second.
ULONGLONG TscFrequency(const ZIC_ADAPTER* a) {
    ULONGLONG frequency = 0;
    if ((a->Flags & ZIC_FLAG_CE_TIME_STAMP) != 0 && HalReadCeTimeStampCounter(nullptr, &frequency) && frequency != 0) {
        return frequency;
    }
    return static_cast<ULONGLONG>(kPerformanceFrequency);
}
}  // namespace

ULONG ZicApiReadAdapterClock(ZIC_ADAPTER* a) { return Ca(a, zic::CA_CLOCK); }

ULONG ZicApiCalibrateClock(ZIC_ADAPTER* a) {
    constexpr ULONGLONG kGiveUp = 0x20000000;
    // On a CE a close poll is one counter read (its whole cost, 100 ns, a whole fraction of the
    // adapter's 100 us tick) and the count is the one read in the poll that saw the change: every
    // change is seen at the same phase of the tick, so the count is the clock rate times 1 ms
    // whatever instant the CE started at.
    const bool ce = HalReadCeTimeStampCounter(nullptr, nullptr);
    if (ce) a->Flags |= ZIC_FLAG_CE_TIME_STAMP;
    else a->Flags &= ~ZIC_FLAG_CE_TIME_STAMP;
    constexpr ULONG kClosePolls = 20000;
    const ULONGLONG begin = ReadTsc(a);
    ULONG polls = 0;
    // Polls closely at first; a clock that never moves is then given up at a slower pace, after
    // the same span on both ends.
    const ULONGLONG giveUp = ce ? kGiveUp * (TscFrequency(a) / static_cast<ULONGLONG>(kPerformanceFrequency)) : kGiveUp;
    auto waitChange = [&](ULONG from, ULONG* now, ULONGLONG* at) {
        for (ULONG closePolls = 0;;) {
            if (ce) *at = ReadTsc(a);
            *now = ZicApiReadAdapterClock(a);
            if (*now != from) return true;
            if (ce && ++closePolls < kClosePolls) continue;
            if (ReadTsc(a) - begin > giveUp) return false;
            KeStallExecutionProcessor(ce || ++polls >= kClosePolls ? 10000 : 2);
        }
    };
    ULONG c = ZicApiReadAdapterClock(a);
    ULONG next = 0;
    ULONGLONG at = 0;
    for (int i = 0; i < 2; ++i) {
        if (!waitChange(c, &next, &at)) return 0;
        c = next;
    }
    const ULONGLONG start = ce ? at : ReadTsc(a);
    for (int i = 0; i < 10; ++i) {
        if (!waitChange(c, &next, &at)) return 0;
        c = next;
    }
    const ULONGLONG ticks = (ce ? at : ReadTsc(a)) - start;
    return ticks == 0 ? 1 : static_cast<ULONG>(ticks);
}

void ZicApiDelay(ZIC_ADAPTER* a, ULONG n) {
    ULONG per = a->TickCount / 1000;
    if (per == 0) per = 500;
    // Stall for the span of those time-stamp counts rather than spin on the counter.
    const ULONGLONG tscTicks = static_cast<ULONGLONG>(n) * per;
    const ULONG us = static_cast<ULONG>(tscTicks * 1'000'000 / TscFrequency(a));
    if (us > 0) KeStallExecutionProcessor(us);
}

ULONG ZicApiReadRegister(ZIC_ADAPTER* a, ULONG offset) {
    ULONG v = Reg(a, offset);
    if (offset == zic::REG_STATUS && (a->Features & ZIC_FEATURE_INTERRUPT_MODE) &&
        !(a->Features & ZIC_FEATURE_DUAL_LOCKSTEP)) {
        v &= ~(zic::ST_PORT1_RECEIVE | zic::ST_PORT2_RECEIVE);
    }
    return v;
}

void ZicApiSetControlBit31(ZIC_ADAPTER* a) { ControlReadModifyWrite(a, 1u << 31, 0); }
void ZicApiSetControlBit28(ZIC_ADAPTER* a) { ControlReadModifyWrite(a, 1u << 28, 0); }
void ZicApiClearControlBit28(ZIC_ADAPTER* a) { ControlReadModifyWrite(a, 0, 1u << 28); }
void ZicApiSetControlBit0(ZIC_ADAPTER* a) { ControlReadModifyWrite(a, 1, 0); }
void ZicApiClearControlBit0(ZIC_ADAPTER* a) { ControlReadModifyWrite(a, 0, 1); }
void ZicApiPulseControlBit26(ZIC_ADAPTER* a) {
    const ULONG v = Reg(a, zic::REG_CONTROL) & ~zic::CTL_READY;
    SetReg(a, zic::REG_CONTROL, v | zic::CTL_CAPTURE);
    SetReg(a, zic::REG_CONTROL, v & ~zic::CTL_CAPTURE);
}

void ZicApiSetQiSequence(ZIC_ADAPTER* a, ULONG n) { SetCa(a, zic::CA_QI_SEQUENCE, n); }

PUCHAR ZicApiAdapterAddress(ZIC_ADAPTER* a, ULONG offset) {
    return a == nullptr || a->Memory == nullptr || offset >= zic::kMemorySize ? nullptr : a->Memory + offset;
}

NTSTATUS ZicApiReadAdapterInfo(ZIC_ADAPTER* a, PUCHAR buffer128) {
    if (buffer128 == nullptr) return STATUS_ZICAPI_INVALID_ARGUMENT;
    zicapi::ReadMem(a, zic::kControlArea + zic::CA_ADAPTER_INFO, buffer128, 128);
    return STATUS_SUCCESS;
}

NTSTATUS ZicApiSetTimeouts(ZIC_ADAPTER* a, ULONG timeouts12, ULONG timeouts35, USHORT timeout4) {
    a->Timeouts[0] = static_cast<USHORT>(timeouts12);
    a->Timeouts[1] = static_cast<USHORT>(timeouts12 >> 16);
    a->Timeouts[2] = static_cast<USHORT>(timeouts35);
    a->Timeouts[4] = static_cast<USHORT>(timeouts35 >> 16);
    a->Timeouts[3] = timeout4;
    a->Flags |= ZIC_FLAG_TIMEOUTS_PRESET;
    return STATUS_SUCCESS;
}

NTSTATUS ZicApiSetTimeout(ZIC_ADAPTER* a, ULONG n, USHORT value) {
    if (n < 1 || n > 5) return STATUS_ZICAPI_INVALID_ARGUMENT;
    if (value == 0xFFFF) value = kDefaultTimeouts[n - 1];
    a->Timeouts[n - 1] = value;
    ULONG result = 0;
    return ZicApiExecuteCommand(a, 14, n | (static_cast<ULONG>(value) << 16), nullptr, 0, &result, nullptr, 0);
}

NTSTATUS ZicApiInitializeAdapter(ZIC_ADAPTER* a, ULONG flags, ULONG ioBase, PVOID memory, PVOID workBlock, ULONG workBlockLength,
                                 const ZIC_RECEIVE_QUEUE_MEMORY* queues, ZIC_TRANSLATE_ROUTINE translate,
                                 PVOID translateContext) {
    if (a == nullptr || ioBase == 0 || memory == nullptr || workBlock == nullptr || workBlockLength < ZIC_WORK_BLOCK_MIN ||
        (reinterpret_cast<ULONG_PTR>(workBlock) & 3) != 0 || translate == nullptr || queues == nullptr) {
        return STATUS_ZICAPI_INVALID_ARGUMENT;
    }
    // Time-outs preset before initialisation survive it.
    USHORT preset[5];
    std::memcpy(preset, a->Timeouts, sizeof preset);
    const bool wasPreset = (a->Flags & ZIC_FLAG_TIMEOUTS_PRESET) != 0;
    // Attaching to a running card keeps the features the context holds; a reset clears them.
    const ULONG features = a->Features;
    *a = ZIC_ADAPTER{};
    if (flags & ZIC_ATTACH_WITHOUT_RESET) a->Features = features;
    // Role flag 4 is the IOP's card; anything else drives a CE's card.
    a->Role = (flags & ZIC_ROLE_IOP) ? ZIC_ROLE_IOP : ZIC_ROLE_CE;
    if (flags & ZIC_ATTACH_WITHOUT_RESET) a->Flags |= ZIC_FLAG_ATTACH;
    if (wasPreset) {
        std::memcpy(a->Timeouts, preset, sizeof preset);
        a->Flags |= ZIC_FLAG_TIMEOUTS_PRESET;
    }
    a->IoBase = ioBase;
    a->Memory = static_cast<PUCHAR>(memory);
    a->SaveArea = static_cast<PUCHAR>(workBlock);
    std::memset(a->SaveArea, 0, ZIC_WORK_BLOCK_MIN);
    a->Translate = translate;
    a->TranslateContext = translateContext;
    a->Flags |= ZIC_FLAG_SET_UP;

    a->TickCount = ZicApiCalibrateClock(a);
    if (a->TickCount == 0) return STATUS_ZICAPI_TIMEOUT;

    if (!(a->Flags & ZIC_FLAG_ATTACH)) {
        a->Features = 0;
        (void)ZicApiWaitConditionPolled(a, ZIC_COND_READY, 5000);
        a->Flags |= ZIC_FLAG_RESETTING;
        SetReg(a, zic::REG_CONTROL, zic::CTL_RESET);
        for (int i = 0; i < 10; ++i) ZicApiDelay(a, 1000);
        const NTSTATUS s = ZicApiWaitConditionPolled(a, ZIC_COND_READY, 5000);
        if (s != STATUS_SUCCESS) return s;
        a->Flags &= ~ZIC_FLAG_RESETTING;
    } else if (!ZicApiTestCondition(a, ZIC_COND_READY)) {
        return STATUS_ZICAPI_WRONG_STATE;
    }

    if (Ca(a, zic::CA_SIGNATURE) != zic::kControlSignature || (Ca(a, zic::CA_VERSION) & 0xFF) != 0) {
        return STATUS_ZICAPI_CONTROL_AREA;
    }

    ZicApiAckInterrupts(a, 0xF00C7);
    ZicApiSetInterruptMask(a, 0);
    SetReg(a, zic::REG_SEND_DMA, 2);
    SetReg(a, zic::REG_CH1_DMA_LIST, 2);
    SetReg(a, zic::REG_CH2_DMA_LIST, 2);
    ControlReadModifyWrite(a, 0, (1u << 26) | (1u << 27));
    // The IOP's card also starts with its feature cache (the enable register) cleared.
    if (IsIop(a)) SetReg(a, zic::REG_INTERRUPT_MASK, 0);

    if (!(a->Features & ZIC_FEATURE_INTERRUPT_MODE)) ZicApiEnableStatusWriteback(a);

    NTSTATUS s = ZicApiEnableFeatures(a, a->Features);
    if (s == STATUS_SUCCESS) s = ZicApiDisableFeatures(a, ~a->Features);
    if (s != STATUS_SUCCESS) return s;
    if (a->Flags & ZIC_FLAG_CLEAR_MASK) ZicApiClearInterruptMask(a);

    a->QueueMemory = *queues;
    s = ZicApiSetupReceiveQueues(a, queues);
    if (s != STATUS_SUCCESS) return s;
    a->Flags |= ZIC_FLAG_INITIALIZED;

    if (!(a->Flags & ZIC_FLAG_TIMEOUTS_PRESET)) {
        for (USHORT& t : a->Timeouts) t = 0xFFFF;
    }
    for (ULONG n = 1; n <= 5; ++n) {
        s = ZicApiSetTimeout(a, n, a->Timeouts[n - 1]);
        if (s != STATUS_SUCCESS) return s;
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Modes and features

NTSTATUS ZicApiSetAdapterMode(ZIC_ADAPTER* a, ULONG mode) {
    const ULONG cur = a->Mode;
    if (cur > 4) return STATUS_ZICAPI_INVALID_ARGUMENT;
    bool allowed = mode == cur;
    switch (cur) {
    case 0: allowed |= mode == 1; break;
    case 1: allowed |= mode == 2; break;
    case 2:
    case 3: allowed |= mode == 4; break;
    case 4: allowed |= mode == 3 || mode == 2; break;
    }
    if (!allowed) return STATUS_ZICAPI_WRONG_STATE;
    // The card learns of a resynchronisation's run (mode 3) through its state area; the other
    // steps, made at every quantum, cost it nothing.
    if (mode != cur && (mode == zic::kAdapterModeResync || cur == zic::kAdapterModeResync)) {
        SetCa(a, zic::CA_STATE_AREA + zic::SA_MODE, mode);
    }
    a->Mode = mode;
    return STATUS_SUCCESS;
}

NTSTATUS ZicApiEnableFeatures(ZIC_ADAPTER* a, ULONG set) {
    {
        AdapterLock lock(a->RegisterLock);
        if (set & ZIC_FEATURE_INTERRUPT_MODE) set |= ZIC_FEATURE_2;
        ULONG v = Reg(a, zic::REG_CONTROL) & ~zic::CTL_READY;
        if (set & ZIC_FEATURE_PARTIAL_RECEIVE) v |= 1;
        if (set & ZIC_FEATURE_DUAL_LOCKSTEP) v &= ~(1u << 28);
        SetReg(a, zic::REG_CONTROL, v);
        a->Features |= set;
    }
    ULONG result = 0;
    return ZicApiExecuteCommand(a, 15, set, nullptr, 0, &result, nullptr, 0);
}

NTSTATUS ZicApiDisableFeatures(ZIC_ADAPTER* a, ULONG set) {
    {
        AdapterLock lock(a->RegisterLock);
        ULONG v = Reg(a, zic::REG_CONTROL) & ~zic::CTL_READY;
        if (set & ZIC_FEATURE_PARTIAL_RECEIVE) v &= ~1u;
        if (set & ZIC_FEATURE_DUAL_LOCKSTEP) v |= 1u << 28;
        SetReg(a, zic::REG_CONTROL, v);
        a->Features &= ~set;
    }
    ULONG result = 0;
    return ZicApiExecuteCommand(a, 16, set, nullptr, 0, &result, nullptr, 0);
}

ULONG ZicApiGetDisabledFeatures(ZIC_ADAPTER* a) { return Ca(a, zic::CA_DISABLED_FEATURES); }

// ---------------------------------------------------------------------------------------------
// Interrupts

void ZicApiAckInterrupts(ZIC_ADAPTER* a, ULONG bits) { SetReg(a, zic::REG_STATUS, bits); }

ULONG ZicApiGetInterruptMask(ZIC_ADAPTER* a) {
    if (!(a->State & ZIC_STATE_MASK_CACHED)) {
        a->InterruptMask = Reg(a, zic::REG_INTERRUPT_MASK);
        a->State |= ZIC_STATE_MASK_CACHED;
    }
    return a->InterruptMask;
}

void ZicApiSetInterruptMask(ZIC_ADAPTER* a, ULONG mask) {
    a->InterruptMask = mask;
    a->State |= ZIC_STATE_MASK_CACHED;
    SetReg(a, zic::REG_INTERRUPT_MASK, mask);
}

void ZicApiEnableInterruptsNoLock(ZIC_ADAPTER* a, ULONG bits) { ZicApiSetInterruptMask(a, ZicApiGetInterruptMask(a) | bits); }
void ZicApiDisableInterruptsNoLock(ZIC_ADAPTER* a, ULONG bits) { ZicApiSetInterruptMask(a, ZicApiGetInterruptMask(a) & ~bits); }
void ZicApiEnableInterrupts(ZIC_ADAPTER* a, ULONG bits) {
    AdapterLock lock(a->RegisterLock);
    ZicApiEnableInterruptsNoLock(a, bits);
}
void ZicApiDisableInterrupts(ZIC_ADAPTER* a, ULONG bits) {
    AdapterLock lock(a->RegisterLock);
    ZicApiDisableInterruptsNoLock(a, bits);
}
void ZicApiClearInterruptMask(ZIC_ADAPTER* a) { ZicApiSetInterruptMask(a, 0); }

ULONG ZicApiReadInterruptStatus(ZIC_ADAPTER* a, BOOLEAN* waited) {
    const ULONG status = ZicApiReadRegister(a, zic::REG_STATUS);
    const ULONG waitSet = a->WaitBits | 0x270000;
    a->WaitBits = 0;
    a->GatheredBits |= status;
    if (status & waitSet) {
        ++a->WaitTakes;
        if (a->Features & ZIC_FEATURE_INTERRUPT_MODE) {
            const ULONG ack = status & waitSet & 0x8F0007;
            // A wait for another cause may take a started exchange's completion with its own:
            // the exchange keeps it, so that its completion does not wait for bits already gone.
            if (a->State & ZIC_STATE_META_STARTED) {
                if (ack & 0x10000) a->State |= ZIC_STATE_META_OWN_DONE;
                if (ack & 0x40000) a->State |= ZIC_STATE_META_AGREED;
            }
            if (ack) ZicApiAckInterrupts(a, ack);
            ZicApiDisableInterruptsNoLock(a, status & waitSet);
        }
        if (waited) *waited = TRUE;
        return status & ~waitSet;
    }
    if (waited) *waited = FALSE;
    return status;
}

ULONG ZicApiReadInterruptStatusRegister(ZIC_ADAPTER* a) { return Reg(a, zic::REG_STATUS); }

// ---------------------------------------------------------------------------------------------
// Conditions and waits

void ZicApiEnableStatusWriteback(ZIC_ADAPTER* a) {
    const ULONG physical = a->Translate(a->TranslateContext, a->SaveArea + kWritebackOffset);
    if (physical == 0) return;  // the working block is not reachable by the card: reads stay direct
    a->State |= ZIC_STATE_WRITEBACK;
    *WritebackWord(a) = 0;
    SetReg(a, zic::REG_WRITEBACK, physical & ~1u);
}

void ZicApiDisableStatusWriteback(ZIC_ADAPTER* a) {
    a->State &= ~ZIC_STATE_WRITEBACK;
    SetReg(a, zic::REG_WRITEBACK, 1);
}

BOOLEAN ZicApiReadStatus(ZIC_ADAPTER* a, ULONG bits, ULONG* status, ULONG* lastWriteback, BOOLEAN compare) {
    if (status == nullptr) return FALSE;
    const bool wb = (a->State & ZIC_STATE_WRITEBACK) != 0;
    // The word is taken before the register: a change the card writes after the read is then
    // seen as a change on the next look.
    const ULONG word = wb ? static_cast<ULONG>(*WritebackWord(a)) : 0;
    if ((bits & kWritebackConditions) && wb && compare && lastWriteback != nullptr && word == *lastWriteback) {
        return FALSE;
    }
    *status = ZicApiReadRegister(a, zic::REG_STATUS);
    if (wb && lastWriteback != nullptr) *lastWriteback = word;
    return TRUE;
}

BOOLEAN ZicApiCheckCondition(ZIC_ADAPTER* a, ULONG n, BOOLEAN fromWriteback) {
    BOOLEAN evaluated = FALSE;
    return ZicApiCheckCondition(a, n, &a->WritebackLast, fromWriteback, &evaluated);
}

BOOLEAN ZicApiCheckCondition(ZIC_ADAPTER* a, ULONG n, ULONG* lastWriteback, BOOLEAN fromWriteback, BOOLEAN* evaluated) {
    BOOLEAN ignored = FALSE;
    if (evaluated == nullptr) evaluated = &ignored;
    *evaluated = FALSE;
    if (n == 16 || n == 21 || n > 22) return FALSE;  // conditions that never hold: nothing is read
    *evaluated = TRUE;
    // Conditions on write-back bits read the register only when the word moved; unmoved, the
    // status is as at the last read, when the condition did not hold.
    const BOOLEAN compare = fromWriteback && StatusCondition(n) ? TRUE : FALSE;
    bool read = true;
    auto st = [&]() {
        ULONG v = 0;
        read = ZicApiReadStatus(a, StatusCondition(n) ? kWritebackConditions : 0, &v, lastWriteback, compare);
        if (!read) *evaluated = FALSE;
        return read ? v : 0u;
    };
    switch (n) {
    case 0: return (st() & 0x100000) != 0;
    case 1: return (st() & 0x200000) != 0;
    case 2: return (st() & 0x10) != 0;
    case 3: return (st() & 0x20) != 0;
    case 4: return (st() & 0x8) != 0;
    case 5: return (Reg(a, zic::REG_CH1_DMA_LIST) & 1) != 0;
    case 6: return (Reg(a, zic::REG_CH2_DMA_LIST) & 1) != 0;
    case 7: return (Reg(a, zic::REG_SEND_DMA) & 1) != 0;
    case 8: return (st() & 0x2) != 0;
    case 9: return (st() & 0x4) != 0;
    case 10: return (st() & 0x1) != 0;
    case 11: return (st() & 0x40) != 0;
    case 12: return (st() & 0x80) != 0;
    case 13: return (Reg(a, zic::REG_CONTROL) & zic::CTL_READY) != 0;
    case 14: return (st() & 0x800000) != 0;
    case 15: return (st() & 0x80000) != 0;
    case 17:
    case 22: return (st() & 0x20000) != 0;
    case 18: return (Reg(a, zic::REG_DOORBELL) & 2) != 0;
    case 19: return (Reg(a, zic::REG_DOORBELL) & 2) == 0;
    case 20: return (st() & 0x800000) == 0 && read;
    default: return FALSE;
    }
}

BOOLEAN ZicApiTestCondition(ZIC_ADAPTER* a, ULONG n) { return ZicApiCheckCondition(a, n, FALSE); }

void ZicApiClearCondition(ZIC_ADAPTER* a, ULONG n) {
    ULONG bit = 0;
    switch (n) {
    case 8: bit = 0x2; break;
    case 9: bit = 0x4; break;
    case 10: bit = 0x1; break;
    case 14: bit = 0x800000; break;
    case 15: bit = 0x80000; break;
    default: return;
    }
    ZicApiAckInterrupts(a, bit);
}

NTSTATUS ZicApiWaitConditionPolled(ZIC_ADAPTER* a, ULONG n, ULONG timeoutTicks) {
    if (ZicApiTestCondition(a, n)) return STATUS_SUCCESS;
    const ULONGLONG perTick = a->TickCount != 0 ? a->TickCount : 10000;
    const ULONGLONG start = ReadTsc(a);
    ULONGLONG lastRegister = start;
    const bool wb = (a->State & ZIC_STATE_WRITEBACK) && StatusCondition(n);
    for (ULONG round = 0;; ++round) {
        // Back-off between looks; the stall lets the card and the other machines go on.
        ZicApiDelay(a, round < 5 ? round + 1 : (round < 200 ? 5 : 50));
        const ULONGLONG now = ReadTsc(a);
        if ((now - start) / perTick >= timeoutTicks) break;
        BOOLEAN holds = FALSE;
        if (wb && (now - lastRegister) / perTick <= 10) {
            holds = ZicApiCheckCondition(a, n, TRUE);
        } else {
            holds = ZicApiCheckCondition(a, n, FALSE);
            lastRegister = now;
        }
        if (holds) return STATUS_SUCCESS;
    }
    return ZicApiTestCondition(a, n) ? STATUS_SUCCESS : STATUS_ZICAPI_TIMEOUT;
}

ULONG ZicApiHaltForInterrupt(ZIC_ADAPTER* a, ULONG bits) {
    ULONG savedMask = 0;
    const ULONG savedGathered = a->GatheredBits;
    {
        AdapterLock lock(a->RegisterLock);
        savedMask = ZicApiGetInterruptMask(a);
        a->GatheredBits = 0;
        a->WaitBits = bits;
        ZicApiSetInterruptMask(a, bits | (savedMask & 0x980000));
        SetReg(a, zic::REG_DOORBELL, 4);
    }
    constexpr ULONG kSliceMaxUs = 100;
    // Below DISPATCH_LEVEL every device interrupt reaches this processor, so the interrupt routine
    // ends the wait and the card is looked at only every 10 ms (an interrupt not connected);
    // at or above it the routine may be masked and the card is looked at after every slice.
    const ULONGLONG lookUs = KeGetCurrentIrql() < DISPATCH_LEVEL ? 10000 : 0;
    const ULONGLONG limitUs = static_cast<ULONGLONG>(kZicHaltLimitMs) * 1000;
    ULONGLONG idleUs = 0;
    ULONGLONG lookedUs = 0;
    ULONG sliceUs = 1;
    // WaitBits is cleared by whoever takes the card's interrupt: the interrupt routine, or the
    // end of a slice below when the interrupt is asserted and nobody took it.
    while (a->WaitBits != 0 && idleUs < limitUs) {
        KeStallExecutionProcessor(sliceUs);
        idleUs += sliceUs;
        if (sliceUs < kSliceMaxUs) sliceUs = sliceUs * 2 > kSliceMaxUs ? kSliceMaxUs : sliceUs * 2;
        if (a->WaitBits == 0 || idleUs - lookedUs < lookUs) continue;
        lookedUs = idleUs;
        if ((Reg(a, zic::REG_STATUS) & ZicApiGetInterruptMask(a)) != 0) (void)ZicApiReadInterruptStatus(a, nullptr);
    }
    const ULONG gathered = a->GatheredBits;
    {
        AdapterLock lock(a->RegisterLock);
        a->GatheredBits = savedGathered;
        a->WaitBits = 0;
        ZicApiSetInterruptMask(a, savedMask);
    }
    return gathered;
}

NTSTATUS ZicApiWaitConditionHalted(ZIC_ADAPTER* a, ULONG n) {
    ULONG bit = 0;
    switch (n) {
    case 0: bit = 0x100000; break;
    case 1: bit = 0x200000; break;
    case 2: bit = 0x10; break;
    case 3: bit = 0x20; break;
    case 4: bit = 0x8; break;
    case 8: bit = 0x2; break;
    case 9: bit = 0x4; break;
    case 10: bit = 0x1; break;
    case 14: bit = 0x800000; break;
    case 15: bit = 0x80000; break;
    case 17: bit = 0x20000; break;
    default: return STATUS_ZICAPI_INVALID_ARGUMENT;
    }
    return (ZicApiHaltForInterrupt(a, bit) & bit) ? STATUS_SUCCESS : STATUS_ZICAPI_TIMEOUT;
}

NTSTATUS ZicApiWaitCondition(ZIC_ADAPTER* a, ULONG n, ULONG timeoutTicks) {
    if (!IsIop(a) && (a->Features & ZIC_FEATURE_INTERRUPT_MODE)) return ZicApiWaitConditionHalted(a, n);
    return ZicApiWaitConditionPolled(a, n, timeoutTicks);
}

ULONG ZicApiWaitStatus(ZIC_ADAPTER* a, ULONG bits, ULONG timeoutTicks) {
    const ULONGLONG perTick = a->TickCount != 0 ? a->TickCount : 10000;
    const ULONGLONG start = ReadTsc(a);
    ULONGLONG lastRegister = start;
    const bool quiet = (a->State & ZIC_STATE_WRITEBACK) && (bits & kWritebackConditions);
    for (ULONG round = 0;; ++round) {
        const ULONGLONG now = ReadTsc(a);
        // With write-back on, the register is read when the word moved, and at least every
        // 10 ticks in case a change was missed. The first look always reads it: the word last
        // seen belongs to an earlier wait, and the bits may have gone and come back since (an
        // acknowledged exchange that completes again), leaving the word as it was.
        const BOOLEAN compare = quiet && round > 0 && (now - lastRegister) / perTick <= 10 ? TRUE : FALSE;
        ULONG status = 0;
        if (ZicApiReadStatus(a, bits, &status, &a->WritebackLast, compare)) {
            lastRegister = now;
            const ULONG found = status & bits;
            if (found != 0) {
                if (!(found & (0x10000 | 0x40000)) && (found & 0x8F0007)) ZicApiAckInterrupts(a, found & 0x8F0007);
                return found;
            }
        }
        if (timeoutTicks != 0 && (now - start) / perTick >= timeoutTicks) return 0;
        // Looking at the write-back word costs no bus cycle: only the short back-off then.
        ZicApiDelay(a, quiet ? 1 : (round < 5 ? round + 1 : (round < 200 ? 5 : 50)));
    }
}

// ---------------------------------------------------------------------------------------------
// Commands

NTSTATUS ZicApiExecuteCommand(ZIC_ADAPTER* a, ULONG code, ULONG operand, const void* data, ULONG dataLength,
                              ULONG* result, PVOID out, ULONG outLength) {
    if (result) *result = 0;
    if ((a->Features & ZIC_FEATURE_MODE2_ONLY) && a->Mode == 2) return STATUS_ZICAPI_WRONG_STATE;
    if (dataLength > zic::kCommandDataSize || (dataLength != 0 && data == nullptr)) return STATUS_ZICAPI_INVALID_ARGUMENT;
    AdapterLock lock(a->CommandLock);
    if (!ZicApiTestCondition(a, ZIC_COND_COMMAND_FREE) &&
        ZicApiWaitConditionPolled(a, ZIC_COND_COMMAND_FREE, kCommandTimeoutTicks) != STATUS_SUCCESS) {
        return STATUS_ZICAPI_WRONG_STATE;
    }
    ZicApiAckInterrupts(a, zic::ST_COMMAND_DONE);
    SetCa(a, zic::CA_COMMAND_CODE, code);
    SetCa(a, zic::CA_COMMAND_STATUS, 0);
    switch (code) {
    case 4: case 5: case 11: case 13: case 14: case 15: case 16: case 20:
    case 24: case 25: case 26: case 27: case 28:
        SetCa(a, zic::CA_COMMAND_OPERAND, operand);
        break;
    default: break;
    }
    if (code == 12 && dataLength != 0) {
        zicapi::WriteMem(a, zic::kControlArea + zic::CA_STATE_AREA, data, dataLength);
    } else if ((code == 1 || code == 18 || code == 24 || code == 27 || code == 28) && dataLength != 0) {
        zicapi::WriteMem(a, zic::kControlArea + zic::CA_COMMAND_DATA, data, dataLength);
    }
    SetReg(a, zic::REG_DOORBELL, 2);
    if (IsIop(a) && (a->Features & ZIC_FEATURE_INTERRUPT_MODE)) SetReg(a, zic::REG_DOORBELL, 4);
    if (!IsIop(a) && (a->Features & ZIC_FEATURE_INTERRUPT_MODE)) {
        if (ZicApiWaitConditionHalted(a, ZIC_COND_COMMAND_DONE) != STATUS_SUCCESS) return STATUS_ZICAPI_TIMEOUT;
        // The interrupt took and masked command-done; still enabled or still set, it was not ours.
        if ((ZicApiGetInterruptMask(a) | Reg(a, zic::REG_STATUS)) & zic::ST_COMMAND_DONE) {
            return STATUS_ZICAPI_ADAPTER_FAILURE;
        }
    } else {
        const NTSTATUS waited = ZicApiWaitConditionPolled(a, ZIC_COND_COMMAND_DONE, kCommandTimeoutTicks);
        ZicApiAckInterrupts(a, zic::ST_COMMAND_DONE);
        if (waited != STATUS_SUCCESS) return STATUS_ZICAPI_TIMEOUT;
    }

    switch (Ca(a, zic::CA_COMMAND_STATUS)) {
    case 1: break;
    case 3: return STATUS_ZICAPI_WRONG_STATE;
    case 4: return STATUS_ZICAPI_INVALID_ARGUMENT;
    case 5: return STATUS_ZICAPI_REFUSED;
    default: return STATUS_ZICAPI_ADAPTER_FAILURE;
    }
    const ULONG r = Ca(a, zic::CA_COMMAND_RESULT);
    // Which commands read a record: the IOP's card numbers them the other way round.
    const ULONG readPriority = IsIop(a) ? 3 : 2;
    const ULONG readSyserr = IsIop(a) ? 2 : 3;
    if (result && (code == 2 || code == 3 || code == 4 || code == 11 || code == 25 || code == 26)) *result = r;
    if (out != nullptr && outLength != 0) {
        ULONG n = 0;
        ULONG area = zic::CA_COMMAND_DATA;
        if (code == readPriority || code == readSyserr) {
            // The word count comes from the card: never copy more than its data area holds.
            n = r > zic::kCommandDataSize / 4 ? zic::kCommandDataSize : r * 4;
            if (n > outLength) n = outLength;
            if (code == readSyserr) area = zic::CA_SYSERR_DATA;
        } else if (code == 19 || code == 25 || code == 26) {
            n = outLength > zic::kCommandDataSize ? zic::kCommandDataSize : outLength;
        }
        if (n != 0) zicapi::ReadMem(a, zic::kControlArea + area, static_cast<std::uint8_t*>(out), n);
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZicApiReadStatusWord(ZIC_ADAPTER* a, ULONG index, ULONG* value) {
    if (value == nullptr) return STATUS_ZICAPI_INVALID_ARGUMENT;
    return ZicApiExecuteCommand(a, 4, index, nullptr, 0, value, nullptr, 0);
}

NTSTATUS ZicApiSetPortState(ZIC_ADAPTER* a, ULONG port, ULONG state, ULONG* resultingState) {
    if ((port != 1 && port != 2) || state > 3) return STATUS_ZICAPI_INVALID_ARGUMENT;
    ULONG r = 0;
    const NTSTATUS s = ZicApiExecuteCommand(a, 11, (port << 8) | state, nullptr, 0, &r, nullptr, 0);
    if (s == STATUS_SUCCESS && resultingState) *resultingState = r & 0xFFFF;
    return s;
}

NTSTATUS ZicApiGetPortState(ZIC_ADAPTER* a, ULONG port, ULONG* state) {
    if ((port != 1 && port != 2) || state == nullptr) return STATUS_ZICAPI_INVALID_ARGUMENT;
    ULONG w = 0;
    const NTSTATUS s = ZicApiReadStatusWord(a, 2, &w);
    if (s != STATUS_SUCCESS) return s;
    *state = (w >> (port == 1 ? 16 : 18)) & 3;
    return STATUS_SUCCESS;
}

NTSTATUS ZicApiReadFistMasks(ZIC_ADAPTER* a, ULONGLONG* persistent, ULONGLONG* armed) {
    if (persistent == nullptr || armed == nullptr) return STATUS_ZICAPI_INVALID_ARGUMENT;
    AdapterLock lock(a->FistLock);
    *persistent = Ca(a, zic::CA_FIST_PERSISTENT) | static_cast<ULONGLONG>(Ca(a, zic::CA_FIST_PERSISTENT + 4)) << 32;
    *armed = Ca(a, zic::CA_FIST_ARMED) | static_cast<ULONGLONG>(Ca(a, zic::CA_FIST_ARMED + 4)) << 32;
    return STATUS_SUCCESS;
}

void ZicApiClearFistPoints(ZIC_ADAPTER* a, ULONGLONG points) {
    AdapterLock lock(a->FistLock);
    for (ULONG at : {zic::CA_FIST_PERSISTENT, zic::CA_FIST_ARMED}) {
        SetCa(a, at, Ca(a, at) & ~static_cast<ULONG>(points));
        SetCa(a, at + 4, Ca(a, at + 4) & ~static_cast<ULONG>(points >> 32));
    }
}
