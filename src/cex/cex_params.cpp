// The transport's parameters at their defaults: the table read in every mode, then the mode's.
#include <cstring>
#include <iterator>
#include <string>

#include "platform/hal/vlxhal.h"
#include "platform/nt/dbg.h"
#include "platform/nt/registry.h"
#include "src/cex/cex_state.h"

// Builds the mode's default parameters, overlays the registry's values and the boot qualifiers,
// and adjusts the result in place. All of it works on one CexParameters set in the shared CexS()
// state. The mode has to be set before the registry is read, because the stored mode picks both
// the defaults and the table of rows. Reading starts again from the defaults, so qualifiers,
// scaling and bounds applied before it would be lost.
CexParameters CexDefaultParameters(CexMode mode) {
    const bool lockstep = mode != CEX_MODE_ORDINARY;
    // Value-initialised, so a field that has no assignment below starts at 0.
    CexParameters p{};
    p.RedirScoreboardEntries = 3000;
    p.FlushScoreboardEntries = 256;
    p.Debug = 0x2102;
    p.OrDebug = 0;
    p.BreakpointControl = 0;
    p.QiPDs = 6;
    p.ZicXoffTmo = p.ZicAckTmo = p.ZicFreezeTmo = p.ZicInputTmo = 0xFFFFFFFF;
    p.LocalCeSyserr = 0;
    p.BptOnDivergence = 0;
    p.QiDebug = 0;
    p.TimeStampInterval = 30;
    p.DmaThreshold = 66560;
    p.ZicFeatures = 0;
    p.MemSize = 0;
    p.HashBuckets = 128;
    p.MemPagesPerCopy = 16;
    p.MegPerProgressMsg = 16;
    p.SyserrBuffers = 5;
    p.MemorySweepState = 1;
    p.MemorySweepSize = 65536;
    p.MemorySweepInterval = 256;
    p.MemorySweepStartAddr = 0;
    p.MemorySweepEndAddr = 0;
    p.PoolPromotion = 0;
    p.SynchOverride = 0;
    p.SynchCompression = 1;
    p.SynchCompressionStride = 512;
    p.InhibitSystemBiosCopy = 1;
    p.CreditLowWaterMark = 20;
    p.ShutdownWaitTime = 2000;
    p.P1IdleWaitTime = 2000;
    p.SwtackDelayCount = 10;
    p.Fist = 0;  // start-up also sets it from the CEXFIST boot qualifier

    p.InternalPDs = 128;
    // The ordinary table has no row for this one, so in ordinary mode the registry cannot move it
    // from 0.
    p.P0InternalPDs = lockstep ? 16 : 0;
    p.RcvDmaListDescriptors = lockstep ? 2 : 32;
    p.RcvDmaChains = lockstep ? 1012 : 256;
    p.RcvDmaChainSize = 128;
    p.XmtDmaChains = lockstep ? 64 : 16;
    p.XmtDmaChainSize = 128;
    p.OversizedXmtDmaChains = 4;
    p.OversizedXmtDmaChainSize = 507;
    p.ScsiDoubleBuffer = lockstep ? 1 : 0;
    p.ScsiDoubleBufferCount = 16;
    p.QiInterval = lockstep ? 3000 : 1000;
    // One field serves two registry names: the ordinary table fills it from QiDivisor, the
    // lockstep table from QiPacketInterval.
    p.QiPacketInterval = lockstep ? 5000 : 1000;  // QiDivisor in ordinary mode
    // As read: start-up multiplies these two by 10.
    p.FistPollInterval = lockstep ? 1000 : 250;
    p.CreditRequestThrottle = lockstep ? 3000 : 300;
    // Rows of the lockstep table only.
    p.QiRcvCountMultiplier = lockstep ? 3 : 0;
    p.QiSendCountMultiplier = lockstep ? 3 : 0;
    p.ProcStatsPacketInterval = lockstep ? 7500 : 0;
    p.InhibitRcc3SbeReporting = lockstep ? 1 : 0;
    p.InhibitPlatformErrorPolling = 0;
    p.CorrectableReportDivisor = lockstep ? 300000 : 0;
    p.MaxNullIsrEntries = lockstep ? 5 : 0;
    return p;
}

// Rounds down to a power of two: 128 stays 128, 100 gives 64 (n doubles while it is at most 50),
// and 0 or 1 gives 1. Comparing with half the request keeps the shift from overflowing: for
// 0xFFFFFFFF the loop ends at 0x80000000.
ULONG CexHashBucketCount(ULONG hashBuckets) {
    ULONG n = 1;
    while (n <= hashBuckets / 2) n <<= 1;
    return n;
}

// Replaces the whole parameter set, so values read or adjusted earlier are gone. Lockstep is also
// true in dual lockstep; DualProcessor tells the two apart.
void CexSetMode(CexMode mode) {
    CexState& s = CexS();
    s.Mode = mode;
    s.Lockstep = mode != CEX_MODE_ORDINARY;
    s.DualProcessor = mode == CEX_MODE_DUAL_LOCKSTEP;
    s.Params = CexDefaultParameters(mode);
}

// ---- Reading the parameters ---------------------------------------------------------------------

namespace {

// Only a REG_DWORD of four bytes is taken; any other value leaves the variable at its default.
NTSTATUS StoreDword(PWSTR, ULONG type, PVOID data, ULONG length, PVOID, PVOID variable) {
    // The variable is the row's EntryContext, the address of one ULONG field, so the length check
    // also keeps the copy from running past that field.
    if (type == REG_DWORD && length == sizeof(ULONG) && data != nullptr) std::memcpy(variable, data, sizeof(ULONG));
    // Success even for a value that was not taken: a failing status would end the whole query and
    // leave the later rows unread.
    return STATUS_SUCCESS;
}

// Pairs a registry value name with a pointer to member, so the tables can be constants and are
// bound to the live parameter set when the query table is built.
struct ParameterRow {
    const WCHAR* name;
    ULONG CexParameters::*variable;
};

constexpr ParameterRow kCommonRows[] = {
    {u"RedirScoreboardEntries", &CexParameters::RedirScoreboardEntries},
    {u"FlushScoreboardEntries", &CexParameters::FlushScoreboardEntries},
    {u"Debug", &CexParameters::Debug},
    {u"OrDebug", &CexParameters::OrDebug},
    {u"BreakpointControl", &CexParameters::BreakpointControl},
    {u"QiPDs", &CexParameters::QiPDs},
    {u"ZicXoffTmo", &CexParameters::ZicXoffTmo},
    {u"ZicAckTmo", &CexParameters::ZicAckTmo},
    {u"ZicFreezeTmo", &CexParameters::ZicFreezeTmo},
    {u"ZicInputTmo", &CexParameters::ZicInputTmo},
    {u"LocalCeSyserr", &CexParameters::LocalCeSyserr},
    {u"BptOnDivergence", &CexParameters::BptOnDivergence},
    {u"QiDebug", &CexParameters::QiDebug},
    {u"TimeStampInterval", &CexParameters::TimeStampInterval},
    {u"DmaThreshold", &CexParameters::DmaThreshold},
    {u"ZicFeatures", &CexParameters::ZicFeatures},
    {u"MemSize", &CexParameters::MemSize},
    {u"HashBuckets", &CexParameters::HashBuckets},
    {u"MemPagesPerCopy", &CexParameters::MemPagesPerCopy},
    {u"MegPerProgressMsg", &CexParameters::MegPerProgressMsg},
    {u"SyserrBuffers", &CexParameters::SyserrBuffers},
    {u"MemorySweepState", &CexParameters::MemorySweepState},
    {u"MemorySweepSize", &CexParameters::MemorySweepSize},
    {u"MemorySweepInterval", &CexParameters::MemorySweepInterval},
    {u"MemorySweepStartAddr", &CexParameters::MemorySweepStartAddr},
    {u"MemorySweepEndAddr", &CexParameters::MemorySweepEndAddr},
    {u"PoolPromotion", &CexParameters::PoolPromotion},
    {u"SynchOverride", &CexParameters::SynchOverride},
    {u"SynchCompression", &CexParameters::SynchCompression},
    {u"SynchCompressionStride", &CexParameters::SynchCompressionStride},
    {u"InhibitSystemBiosCopy", &CexParameters::InhibitSystemBiosCopy},
    {u"CreditLowWaterMark", &CexParameters::CreditLowWaterMark},
    {u"ShutdownWaitTime", &CexParameters::ShutdownWaitTime},
    {u"P1IdleWaitTime", &CexParameters::P1IdleWaitTime},
    {u"SwtackDelayCount", &CexParameters::SwtackDelayCount},
    {u"Fist", &CexParameters::Fist},
};

// Read after the common rows when the mode is ordinary. A new parameter needs a row here, in the
// lockstep table or in both, or the registry cannot set it in that mode.
constexpr ParameterRow kOrdinaryRows[] = {
    {u"InternalPDs", &CexParameters::InternalPDs},
    {u"RcvDmaListDescriptors", &CexParameters::RcvDmaListDescriptors},
    {u"RcvDmaChains", &CexParameters::RcvDmaChains},
    {u"RcvDmaChainSize", &CexParameters::RcvDmaChainSize},
    {u"XmtDmaChains", &CexParameters::XmtDmaChains},
    {u"XmtDmaChainSize", &CexParameters::XmtDmaChainSize},
    {u"OversizedXmtDmaChains", &CexParameters::OversizedXmtDmaChains},
    {u"OversizedXmtDmaChainSize", &CexParameters::OversizedXmtDmaChainSize},
    {u"ScsiDoubleBuffer", &CexParameters::ScsiDoubleBuffer},
    {u"ScsiDoubleBufferCount", &CexParameters::ScsiDoubleBufferCount},
    {u"QiInterval", &CexParameters::QiInterval},
    {u"QiDivisor", &CexParameters::QiPacketInterval},
    {u"FistPollInterval", &CexParameters::FistPollInterval},
    {u"CreditRequestThrottle", &CexParameters::CreditRequestThrottle},
};

constexpr ParameterRow kLockstepRows[] = {
    {u"InternalPDs", &CexParameters::InternalPDs},
    {u"P0InternalPDs", &CexParameters::P0InternalPDs},
    {u"RcvDmaListDescriptors", &CexParameters::RcvDmaListDescriptors},
    {u"RcvDmaChains", &CexParameters::RcvDmaChains},
    {u"RcvDmaChainSize", &CexParameters::RcvDmaChainSize},
    {u"XmtDmaChains", &CexParameters::XmtDmaChains},
    {u"XmtDmaChainSize", &CexParameters::XmtDmaChainSize},
    {u"OversizedXmtDmaChains", &CexParameters::OversizedXmtDmaChains},
    {u"OversizedXmtDmaChainSize", &CexParameters::OversizedXmtDmaChainSize},
    {u"ScsiDoubleBuffer", &CexParameters::ScsiDoubleBuffer},
    {u"ScsiDoubleBufferCount", &CexParameters::ScsiDoubleBufferCount},
    {u"QiInterval", &CexParameters::QiInterval},
    {u"QiPacketInterval", &CexParameters::QiPacketInterval},
    {u"FistPollInterval", &CexParameters::FistPollInterval},
    {u"CreditRequestThrottle", &CexParameters::CreditRequestThrottle},
    {u"QiRcvCountMultiplier", &CexParameters::QiRcvCountMultiplier},
    {u"QiSendCountMultiplier", &CexParameters::QiSendCountMultiplier},
    {u"ProcStatsPacketInterval", &CexParameters::ProcStatsPacketInterval},
    {u"InhibitRcc3SbeReporting", &CexParameters::InhibitRcc3SbeReporting},
    {u"InhibitPlatformErrorPolling", &CexParameters::InhibitPlatformErrorPolling},
    {u"CorrectableReportDivisor", &CexParameters::CorrectableReportDivisor},
    {u"MaxNullIsrEntries", &CexParameters::MaxNullIsrEntries},
};

// Room for the larger of the two possible tables: the common rows plus the lockstep ones.
constexpr std::size_t kMaxRows = std::size(kCommonRows) + std::size(kLockstepRows);
// Keeps kMaxRows a true upper bound: if the ordinary table outgrew the lockstep one, the query
// table would overrun in ordinary mode.
static_assert(std::size(kLockstepRows) >= std::size(kOrdinaryRows));

}  // namespace

NTSTATUS CexReadParameters(PUNICODE_STRING registryPath) {
    CexState& s = CexS();
    CexParameters& p = s.Params;
    p = CexDefaultParameters(static_cast<CexMode>(s.Mode));
    // One entry more than the rows: the zeroed one after the last row, with neither routine nor
    // name, ends the table.
    RTL_QUERY_REGISTRY_TABLE table[kMaxRows + 1];
    // Also leaves Flags at 0, so no value is marked as required and an absent one is not an error.
    std::memset(table, 0, sizeof table);
    std::size_t n = 0;
    auto add = [&](const ParameterRow& row) {
        table[n].QueryRoutine = StoreDword;
        table[n].Name = const_cast<PWSTR>(row.name);
        table[n].EntryContext = &(p.*row.variable);
        // No default is supplied here, so for an absent value StoreDword is not called and the
        // field keeps what CexDefaultParameters gave it.
        table[n].DefaultType = REG_NONE;
        ++n;
    };
    for (const ParameterRow& row : kCommonRows) add(row);
    if (s.Lockstep) {
        for (const ParameterRow& row : kLockstepRows) add(row);
    } else {
        for (const ParameterRow& row : kOrdinaryRows) add(row);
    }
    std::u16string path;
    if (registryPath != nullptr && registryPath->Buffer != nullptr) {
        // Length counts bytes and the buffer need not end in a null, so the characters are copied
        // by count: a Length of 20 copies 10. The string then supplies the terminator the query
        // needs.
        path.assign(registryPath->Buffer, registryPath->Length / sizeof(WCHAR));
    }
    path += u"\\Parameters";
    NTSTATUS status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path.c_str(), table, nullptr, nullptr);
    // Other failures go back to the caller, with the fields stored before the failure keeping
    // their new values.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) status = STATUS_SUCCESS;  // no key: every default
    // OrDebug adds bits without restating Debug: the default 0x2102 with an OrDebug of 0x10
    // becomes 0x2112. This is done whatever the query's status.
    p.Debug |= p.OrDebug;
    return status;
}

// Multiplies in place, so it must run once per read: the lockstep FistPollInterval of 1000 becomes
// 10000, and a second call would make it 100000.
void CexScaleParameters() {
    CexParameters& p = CexS().Params;
    p.FistPollInterval *= 10;
    p.CreditRequestThrottle *= 10;
}

// Replaces zeros only; other values pass unchanged. Scaling leaves a 0 at 0, so a FistPollInterval
// of 0 ends as 1 when bounded after scaling, but as 10 when bounded before.
void CexBoundParameters() {
    CexParameters& p = CexS().Params;
    // Divisors of the quantum count, the time-stamp timer's period and the pool counts that every
    // request or response body needs: 0 would divide by zero, re-arm the timer at once for ever
    // or leave every send waiting, so it is taken as 1.
    struct Floor {
        const char* name;
        // Points into the live parameters, so the loop's store changes the setting itself.
        ULONG* value;
    };
    const Floor floors[] = {
        {CexS().Lockstep ? "QiPacketInterval" : "QiDivisor", &p.QiPacketInterval},
        {"FistPollInterval", &p.FistPollInterval},
        {"TimeStampInterval", &p.TimeStampInterval},
        {"RedirScoreboardEntries", &p.RedirScoreboardEntries},
        {"XmtDmaChains", &p.XmtDmaChains},
        {"RcvDmaChains", &p.RcvDmaChains},
        {"RcvDmaListDescriptors", &p.RcvDmaListDescriptors},
    };
    for (const Floor& f : floors) {
        if (*f.value != 0) continue;
        *f.value = 1;
        DbgPrint("VlxCEX: parameter %s of 0 taken as 1\n", f.name);
    }
}

// Has to follow CexReadParameters, which would reset what is set in Params here. The debug flags
// are ORed in, so they add to the registry's bits and cannot clear any.
void CexReadBootQualifiers() {
    CexState& s = CexS();
    CexParameters& p = s.Params;
    if (HalVlxGetFlexBootQualifier("SYNCHOVERRIDE", nullptr) != 0) p.SynchOverride = 1;
    PCHAR text = nullptr;
    if (HalVlxGetFlexBootQualifier("CEXFLAGS", &text) != 0) {
        // Starts at 0 so that the OR adds nothing if the parse stores no value.
        ULONG flags = 0;
        CexParseHexValue(text, &flags);
        p.Debug |= flags;
    }
    // Cleared so that the second lookup does not start with the text of the first.
    text = nullptr;
    if (HalVlxGetFlexBootQualifier("QIFLAGS", &text) != 0) {
        ULONG flags = 0;
        CexParseHexValue(text, &flags);
        p.QiDebug |= flags;
        // Follows from the qualifier's presence, whatever its value: even flags of 0 turn on the
        // breakpoint and the adapter's stop on divergence.
        p.BptOnDivergence = 1;
        ZicApiEnableFeatures(&CexAdapter(), ZIC_FEATURE_STOP_ON_DIVERGENCE);
    }
    // Kept in the state rather than in Params, so reading the parameters again does not touch it.
    // It is written either way, so an absent qualifier sets it to 0.
    s.ChecksumsOff = HalVlxGetFlexBootQualifier("NOCHK", nullptr) != 0 ? 1 : 0;
}
