// The transport's parameters at their defaults: the table read in every mode, then the mode's.
#include "src/cex/cex_state.h"

CexParameters CexDefaultParameters(CexMode mode) {
    const bool lockstep = mode != CEX_MODE_ORDINARY;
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

ULONG CexHashBucketCount(ULONG hashBuckets) {
    ULONG n = 1;
    while (n <= hashBuckets / 2) n <<= 1;
    return n;
}

void CexSetMode(CexMode mode) {
    CexState& s = CexS();
    s.Mode = mode;
    s.Lockstep = mode != CEX_MODE_ORDINARY;
    s.DualProcessor = mode == CEX_MODE_DUAL_LOCKSTEP;
    s.Params = CexDefaultParameters(mode);
}
