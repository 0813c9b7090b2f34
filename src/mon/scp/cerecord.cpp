// The CE records, the compatibility check between CE1 and CE2, and the load of the CE platform
// initialisation module into the CEs.
#include "src/mon/scp/cerecord.h"

#include <cstring>

#include "include/ce_control.h"
#include "include/ce_firmware.h"
#include "include/control_message.h"
#include "include/ids.h"
#include "include/packet_header.h"
#include "include/status.h"
#include "include/version.h"
#include "include/wire.h"
#include "platform/nt/ex.h"
#include "platform/nt/files.h"
#include "platform/nt/ke.h"
#include "platform/nt/ps.h"
#include "src/mon/fh/fh.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/ceboot.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpboot.h"
#include "src/mon/scp/scpce.h"
#include "src/mon/scp/scpmsg.h"

namespace {

constexpr ULONG kScpComponent = 25;
constexpr ULONG kCeCommFailureKind = 3;
constexpr ULONG kCeCommFailureStatus = 0xC7EC0014;
constexpr ULONG kPoolTag = 0x5F6E6F4D;  // "Mon_"

// Does not return, so code after a failed argument check can rely on the argument. The line number
// is the caller's own, passed as __LINE__, and so tells the checks in this file apart.
[[noreturn]] void Fatal(ULONG line, NTSTATUS status, ULONG parameter) {
    VlxFh_BugCheck(kScpComponent, line, SCP_SRC_CERECORD, status, parameter);
}

bool ValidCe(ULONG ce) { return ce >= ELEMENT_ID_CE1 && ce <= ELEMENT_ID_CE3; }
// Turns a CE number into an array index. A number below CE1 wraps to a huge unsigned value, so
// callers test ValidCe first or loop from CE1 upwards.
ULONG Index(ULONG ce) { return ce - ELEMENT_ID_CE1; }
// CE masks hold one bit per CE: CE1 is 1, CE2 is 2 and CE3 is 4, so a mask of 3 names CE1 and CE2.
ULONG Bit(ULONG ce) { return 1u << Index(ce); }

ULONG Load(const std::uint8_t* record, ULONG offset) { return wire::LoadU32(record + offset); }

// ---- Revisions ----

struct FirmwareRevision {
    ULONG componentId;
    const char* name;
    ULONG offset;
};
// Each row ties a component id and name to the place of its stamp in the ready part of the record.
// StoreFirmwareRevisions registers them in this order.
constexpr FirmwareRevision kFirmware[] = {
    {262, "ZIC Module", CEREC_ZIC_MODULE_STAMP}, {263, "VlxFpga", CEREC_FPGA_STAMP},
    {265, "VlxUcode", CEREC_MICROCODE_STAMP},    {39, "VlxBios", CEREC_BIOS_STAMP},
    {264, "ZIC API", CEREC_ZIC_API_STAMP},
};

bool StoreFirmwareRevisions(ULONG ce, const std::uint8_t* record) {
    for (const FirmwareRevision& f : kFirmware) {
        ComponentVersionRecord r;
        r.elementId = ce;
        r.componentId = f.componentId;
        r.SetNameAscii(f.name);
        (void)VersionStamp::Decode(std::span<const std::uint8_t>(record + f.offset, VersionStamp::kSize), &r.version);
        // Stops at the first store that fails. Revisions stored before it stay stored, as nothing
        // here takes them back.
        if (!Mon_StoreComponentRevision(r)) return false;
    }
    return true;
}

bool StoreReportRevisions(const std::uint8_t* record) {
    for (ULONG i = 0; i < CEREC_VERSION_RECORD_COUNT; ++i) {
        ComponentVersionRecord r;
        const std::uint8_t* at = record + CEREC_VERSION_RECORDS + i * ComponentVersionRecord::kSize;
        // A record that does not decode ends the loop, so the ones behind it are not registered
        // either. The records lie back to back from offset 356, past the part that CeRecord_Store
        // fills.
        if (!NT_SUCCESS(ComponentVersionRecord::Decode(std::span<const std::uint8_t>(at, ComponentVersionRecord::kSize), &r))) {
            return false;
        }
        if (!Mon_StoreComponentRevision(r)) return false;
    }
    return true;
}

// ---- The compatibility check ----

struct Checker {
    // Held by reference, so the input must outlive the checker. CeRecord_Compare meets this by
    // using the checker only within its own call.
    const CeCompatInput& in;
    std::vector<CeCompatFinding> out;

    void Add(NTSTATUS code, ULONG format, ULONG v1, ULONG v2, ULONG d0 = 0, ULONG d1 = 0, ULONG d2 = 0, ULONG d3 = 0) {
        // The top two bits of an NTSTATUS are its severity, and 3 means error: 0xC7D0000F >> 30 is
        // 3, while a code starting with 0x8 gives 2 and counts as a warning. The choice of code
        // alone therefore decides whether a finding makes the CEs incompatible.
        const bool error = (static_cast<ULONG>(code) >> 30) == 3;
        out.push_back(CeCompatFinding{code, format, v1, v2, {d0, d1, d2, d3}, error});
    }
};

ULONG Stamp(const std::uint8_t* r, ULONG offset) { return Load(r, offset); }
// A stamp's first 16-bit word is compared apart from its second (StampBuild), so that a difference
// in the second alone can get a code of its own.
USHORT StampMajorMinor(const std::uint8_t* r, ULONG offset) { return wire::LoadU16(r + offset); }
USHORT StampBuild(const std::uint8_t* r, ULONG offset) { return wire::LoadU16(r + offset + 2); }

void CommonPart(Checker& c, const std::uint8_t* r1, const std::uint8_t* r2) {
    // True when the two records differ in this word, not when they agree.
    auto both = [&](ULONG offset) { return Load(r1, offset) != Load(r2, offset); };
    if (both(CEREC_W92)) c.Add(STATUS_VLX_CEREC_W92_DIFFERS, 0xC0, Load(r1, CEREC_W92), Load(r2, CEREC_W92));
    if (both(CEREC_W124)) c.Add(STATUS_VLX_CEREC_W124_DIFFERS, 0xC0, Load(r1, CEREC_W124), Load(r2, CEREC_W124));
    // Covers six neighbouring words at offsets 96 to 116; the word at 120 has its own check below.
    // The index i travels as value1 and tells which of the six differed.
    for (ULONG i = 0; i < 6; ++i) {
        const ULONG at = CEREC_W96 + 4 * i;
        if (both(at)) c.Add(STATUS_VLX_CEREC_W96_DIFFERS, 0x184, i, Load(r1, at), 0, 0, Load(r2, at));
    }
    const auto stampCheck = [&](ULONG offset, NTSTATUS majorMinor, NTSTATUS buildOnly) {
        // At most one finding per stamp: a difference in the first half hides one in the second.
        // The build code is tried only when the first halves agree, and a zero build code would
        // switch that test off.
        if (StampMajorMinor(r1, offset) != StampMajorMinor(r2, offset)) {
            c.Add(majorMinor, 0xC0, Stamp(r1, offset), Stamp(r2, offset));
        } else if (buildOnly != 0 && StampBuild(r1, offset) != StampBuild(r2, offset)) {
            c.Add(buildOnly, 0xC0, Stamp(r1, offset), Stamp(r2, offset));
        }
    };
    stampCheck(CEREC_ZIC_MODULE_STAMP, STATUS_VLX_CEREC_ZIC_MODULE_DIFFERS, STATUS_VLX_CEREC_ZIC_MODULE_BUILD_DIFFERS);
    // Here the whole stamp counts, so a difference in either half gives the same finding.
    if (both(CEREC_FPGA_STAMP)) {
        c.Add(STATUS_VLX_CEREC_FPGA_DIFFERS, 0xC0, Stamp(r1, CEREC_FPGA_STAMP), Stamp(r2, CEREC_FPGA_STAMP));
    }
    // The stamp's first half and the separate BIOS word share one finding, which carries both
    // values from both CEs. A difference in the stamp's second half alone is not reported.
    if (StampMajorMinor(r1, CEREC_BIOS_STAMP) != StampMajorMinor(r2, CEREC_BIOS_STAMP) || both(CEREC_BIOS_WORD)) {
        c.Add(STATUS_VLX_CEREC_BIOS_DIFFERS, 0xCC0, Stamp(r1, CEREC_BIOS_STAMP), Stamp(r2, CEREC_BIOS_STAMP),
              Load(r1, CEREC_BIOS_WORD), Load(r2, CEREC_BIOS_WORD));
    }
    stampCheck(CEREC_MICROCODE_STAMP, STATUS_VLX_CEREC_MICROCODE_DIFFERS, STATUS_VLX_CEREC_MICROCODE_BUILD_DIFFERS);
    if (both(CEREC_W120)) c.Add(STATUS_VLX_CEREC_W120_DIFFERS, 0x4C0, Load(r1, CEREC_W120), Load(r2, CEREC_W120));
}

ULONG Count(const std::uint8_t* r) { return Load(r, CEREC_PROCESSOR_COUNT); }
// The entries a record holds: its count, at most four.
ULONG Entries(const std::uint8_t* r) {
    // The count comes from the record and may exceed the table, so loops use this bounded value: a
    // count of 6 visits entries 0 to 3. Count itself stays unbounded for comparing and reporting.
    const ULONG n = Count(r);
    return n < CEREC_PROCESSOR_ENTRIES ? n : CEREC_PROCESSOR_ENTRIES;
}
ULONG EntryWord(const std::uint8_t* r, ULONG entry, ULONG word) {
    // Entry 1, word 3 lies at 132 + 56 + 12 = 200. With the entry below 4 and the word below 14,
    // the read stays inside the 356-byte ready part.
    return Load(r, CEREC_PROCESSORS + entry * CEREC_PROCESSOR_BYTES + 4 * word);
}
// The entry of `r` whose word 0 is `identity`, or -1.
int FindEntry(const std::uint8_t* r, ULONG identity) {
    for (ULONG e = 0; e < Entries(r); ++e) {
        // Entries are paired by identity and not by position, so two CEs may list the same
        // processors in a different order. If an identity occurs twice, the first entry is taken.
        if (EntryWord(r, e, 0) == identity) return static_cast<int>(e);
    }
    return -1;
}

void StrictPart(Checker& c, const std::uint8_t* r1, const std::uint8_t* r2) {
    const ULONG m1 = Load(r1, CEREC_MEMORY_KB), m2 = Load(r2, CEREC_MEMORY_KB);
    if (m1 != m2) {
        // The kind changes only the code of the finding; the test and the two values are the same
        // for boot and synchronisation.
        c.Add(c.in.kind == CEMOD_KIND_SYNCH ? STATUS_VLX_CEREC_MEMORY_DIFFERS_SYNCH : STATUS_VLX_CEREC_MEMORY_DIFFERS_BOOT,
              0xC, m1, m2);
    }
    if (Load(r1, CEREC_CONFIGURATION) != Load(r2, CEREC_CONFIGURATION)) {
        c.Add(STATUS_VLX_CEREC_CONFIGURATION_DIFFERS, 0xC00, 0, 0, Load(r1, CEREC_CONFIGURATION),
              Load(r2, CEREC_CONFIGURATION));
    }
    // Only bit 0 of the flags has to agree, though the finding carries both whole words. Flags 5
    // and 7 pass, 4 and 5 do not.
    if (((Load(r1, CEREC_FLAGS) ^ Load(r2, CEREC_FLAGS)) & 1) != 0) {
        c.Add(STATUS_VLX_CEREC_FLAGS_DIFFER, 0xC00, 0, 0, Load(r1, CEREC_FLAGS), Load(r2, CEREC_FLAGS));
    }
    const ULONG n1 = Count(r1), n2 = Count(r2);
    // Two counts of zero do not pass as a match. With unequal or zero counts the entries are not
    // compared, and the one finding after the loop reports the counts.
    bool allMatched = n1 == n2 && n1 != 0;
    if (allMatched) {
        for (ULONG e = 0; e < Entries(r1); ++e) {
            const ULONG id = EntryWord(r1, e, 0);
            const int m = FindEntry(r2, id);
            if (m < 0) {
                // The loop goes on after a missing partner, so differences in the other pairs are
                // still found. However many partners are missing, the loop is followed by a single
                // processors finding.
                allMatched = false;
                continue;
            }
            const auto w1 = [&](ULONG w) { return EntryWord(r1, e, w); };
            const auto w2 = [&](ULONG w) { return EntryWord(r2, static_cast<ULONG>(m), w); };
            if (w1(1) != w2(1)) c.Add(STATUS_VLX_CEREC_SIGNATURE_DIFFERS, 0x1C0, id, w1(1), 0, 0, w2(1));
            if (w1(2) != w2(2)) c.Add(STATUS_VLX_CEREC_FEATURES_DIFFER, 0x1C0, id, w1(2), 0, 0, w2(2));
            if (w1(4) != w2(4) || w1(5) != w2(5)) c.Add(STATUS_VLX_CEREC_PROCESSOR_WORDS4_DIFFER, 0x1C0, id, w1(4), 0, 0, w2(4));
            if (w1(6) != w2(6) || w1(7) != w2(7)) {
                c.Add(STATUS_VLX_CEREC_PROCESSOR_WORDS6_DIFFER, 0x3C40, id, 0, w1(6), w2(6), w1(7), w2(7));
            }
            if (w1(8) != w2(8) || w1(9) != w2(9)) {
                c.Add(STATUS_VLX_CEREC_PROCESSOR_WORDS8_DIFFER, 0x3C40, id, 0, w1(8), w2(8), w1(9), w2(9));
            }
            const ULONG s1 = w1(3), s2 = w2(3);
            // The smaller speed is taken from the larger because the values are unsigned: 2390 -
            // 2400 would wrap to over four thousand million. A gap equal to the tolerance passes,
            // so 2400 against 2390 is accepted with a tolerance of 10.
            const ULONG apart = s1 > s2 ? s1 - s2 : s2 - s1;
            if (apart > c.in.speedTolerance) c.Add(STATUS_VLX_CEREC_SPEED_DIFFERS, 0x58, id, s1, 0, 0, s2);
        }
    }
    if (!allMatched) c.Add(STATUS_VLX_CEREC_PROCESSORS_DIFFER, 0xC0, n1, n2);
}

void LenientPart(Checker& c, ULONG ce1, ULONG ce2, const std::uint8_t* r1, const std::uint8_t* r2,
                 const std::uint8_t* ra, const std::uint8_t* rb) {
    // The reference is the CE whose entries are walked, and refCount limits which of its
    // processors are looked at. For a synchronisation it is the running CE b; otherwise it is the
    // CE with the lower processor count.
    const std::uint8_t* ref;
    const std::uint8_t* other;
    ULONG refCount;
    if (c.in.kind == CEMOD_KIND_SYNCH) {
        // The joining CE's memory as its BIOS counts it is held against what the running CE's
        // operating system uses, not against the running CE's BIOS figure. A joining CE with more
        // memory gives no finding.
        const ULONG aMemory = Load(ra, CEREC_MEMORY_KB), bOsMemory = Load(rb, CEREC_OS_MEMORY_KB);
        if (aMemory < bOsMemory) c.Add(STATUS_VLX_CEREC_JOINING_MEMORY_SMALLER, 0x1C, bOsMemory, c.in.a, 0, 0, aMemory);
        // The required number comes from the running operating system and not from b's record, so
        // the joining CE may have fewer processors than b holds as long as it has as many as are
        // in use.
        if (Count(ra) < c.in.runningProcessorCount) {
            c.Add(STATUS_VLX_CEREC_JOINING_PROCESSORS_FEWER, 0xC, c.in.runningProcessorCount, Count(ra));
        }
        refCount = c.in.runningProcessorCount;
        ref = rb;
        other = ra;
    } else {
        const ULONG m1 = Load(r1, CEREC_MEMORY_KB), m2 = Load(r2, CEREC_MEMORY_KB);
        if (m1 != m2) c.Add(STATUS_VLX_CEREC_MEMORY_DIFFERS_WARNING, 0xC, m1, m2);
        // On equal counts CE1 is the reference. With counts 4 and 2, CE2 becomes the reference and
        // refCount is 2.
        const bool secondIsRef = Count(r2) < Count(r1);
        ref = secondIsRef ? r2 : r1;
        other = secondIsRef ? r1 : r2;
        refCount = Count(ref);
    }
    (void)ce1;
    (void)ce2;
    for (ULONG e = 0; e < Entries(ref); ++e) {
        const ULONG id = EntryWord(ref, e, 0);
        // The top byte of the identity is the processor's number: 0x03000000 gives 3, which is
        // passed over when refCount is 2. This number, not the whole identity, goes into the
        // findings.
        const ULONG number = id >> 24;
        if (number > refCount) continue;
        const int m = FindEntry(other, id);
        // A processor with no partner in the other CE is passed over silently here, whereas
        // StrictPart turns it into a finding.
        if (m < 0) continue;
        // The words of the matched pair, CE1's entry first whichever CE is the reference.
        const bool refIsCe1 = ref == r1;
        // refIsCe1 compares addresses, not contents. The caller must therefore pass the same
        // pointer for b as for CE1 when they are one CE, as CeRecord_CheckCompatible does by
        // indexing one array. With a separate copy of the record, e and m would be swapped and the
        // wrong entries read.
        const ULONG e1 = refIsCe1 ? e : static_cast<ULONG>(m);
        const ULONG e2 = refIsCe1 ? static_cast<ULONG>(m) : e;
        const ULONG sig1 = EntryWord(r1, e1, 1), sig2 = EntryWord(r2, e2, 1);
        const ULONG feat1 = EntryWord(r1, e1, 2), feat2 = EntryWord(r2, e2, 2);
        const ULONG n1 = Count(r1), n2 = Count(r2);
        // The low four bits of the signature are left out here and tested on their own below.
        // 0x6F1 against 0x6F6 passes this test and counts as a stepping difference; 0xF41 against
        // 0x6F6 is a family difference.
        if ((sig1 & 0xFFFFFFF0u) != (sig2 & 0xFFFFFFF0u)) {
            c.Add(STATUS_VLX_CEREC_FAMILY_DIFFERS, 0x2D84, number, sig1, n1, n2, sig2, refCount);
        }
        // Bit 18 is masked out, so processors that differ in that feature bit alone count as
        // alike.
        const bool featuresAlike = (feat1 & 0xFFFBFFFFu) == (feat2 & 0xFFFBFFFFu);
        // A stepping difference is reported only when the features agree. Otherwise the features
        // finding below stands for the pair, with a family finding beside it if the signatures
        // differ further up.
        if (featuresAlike && (sig1 & 0xF) != (sig2 & 0xF)) {
            c.Add(STATUS_VLX_CEREC_STEPPING_DIFFERS, 0x2F84, number, sig1, n1, n2, sig2, refCount);
        }
        if (!featuresAlike) c.Add(STATUS_VLX_CEREC_FEATURES_DIFFER, 0x2D84, number, feat1, n1, n2, feat2, refCount);
    }
}

// ---- Module messages ----

ULONG Pieces(ULONG bytes) { return (bytes + kCeModulePieceBytes - 1) / kCeModulePieceBytes; }

}  // namespace

CeRecordState& CeRecords() { return platform::CurrentImageData<CeRecordState>(); }

// ---- The CE record ----

bool CeRecord_CopyHeldReady(ULONG ce, std::uint8_t (&ready)[kCeReadyRecordBytes]) {
    // The held packet is read and copied under the lock, so the caller gets bytes of its own and
    // keeps no pointer into the packet once the lock is dropped. The CE number indexes the reports
    // directly and must be CE1 to CE3. When the result is false, the output is left as it was.
    bool held = false;
    KIRQL old;
    KeAcquireSpinLock(Scp_CeRecordsLock(), &old);
    const CeReadyRecord& r = ScpCe().ready[ce - ELEMENT_ID_CE1];
    if (r.packet != nullptr) {
        const std::span<const std::uint8_t> body = Scp_MessageBody(static_cast<const IopPacketDescriptor*>(r.packet));
        if (body.size() >= CE_READY_SIZE) {
            std::memcpy(ready, body.data() + CeReadyReport::kBodyOffset, kCeReadyRecordBytes);
            held = true;
        }
    }
    KeReleaseSpinLock(Scp_CeRecordsLock(), old);
    return held;
}

BOOLEAN CeRecord_Store(ULONG ce, std::span<const std::uint8_t> readyRecord) {
    if (!ValidCe(ce) || readyRecord.size() != kCeReadyRecordBytes) return FALSE;
    CeRecordState& s = CeRecords();
    std::uint8_t* record = s.records[Index(ce)];
    // Only the first 356 bytes are replaced. The version records, the operating system's memory
    // size and the activation time behind them keep their earlier values.
    std::memcpy(record, readyRecord.data(), kCeReadyRecordBytes);
    // Has to follow the copy, which also covers offset 32. CeRecord_CheckCompatible tests this
    // word to see that the record belongs to the CE.
    wire::StoreU32(record + CEREC_CE_NUMBER, ce);
    ++s.readyRecordsStored[Index(ce)];
    (void)StoreFirmwareRevisions(ce, record);
    return TRUE;
}

BOOLEAN CeRecord_RegisterRevisionsFrom(ULONG ce, const std::uint8_t* record) {
    if (!ValidCe(ce)) return FALSE;
    // The version reports are tried only after the firmware revisions have all been stored.
    return StoreFirmwareRevisions(ce, record) && StoreReportRevisions(record) ? TRUE : FALSE;
}

BOOLEAN CeRecord_RegisterRevisions(ULONG ce) {
    if (!ValidCe(ce)) return FALSE;
    return CeRecord_RegisterRevisionsFrom(ce, CeRecords().records[Index(ce)]);
}

void CeRecord_Copy(ULONG ce, std::uint8_t* record) {
    if (!ValidCe(ce)) Fatal(__LINE__, STATUS_VLX_SCP_INTERNAL_ERROR, ce);
    // Copies the whole 896-byte record, so the caller's buffer must have that much room.
    std::memcpy(record, CeRecords().records[Index(ce)], kCeRecordBytes);
}

void CeRecord_TakeFromLeader(ULONG ce, const std::uint8_t* record, BOOLEAN registerRevisions) {
    if (!ValidCe(ce)) Fatal(__LINE__, STATUS_VLX_SCP_INTERNAL_ERROR, ce);
    // Only this word of the leader's record enters the local one; the local ready part stays as it
    // is. Revisions are registered straight from the leader's bytes, so the local version records
    // do not change either.
    CeRecord_SetWord(ce, CEREC_OS_MEMORY_KB, Load(record, CEREC_OS_MEMORY_KB));
    if (registerRevisions) (void)CeRecord_RegisterRevisionsFrom(ce, record);
}

ULONG CeRecord_Word(ULONG ce, ULONG offset) {
    // The last offset allowed is 892, whose word ends exactly at byte 896.
    if (!ValidCe(ce) || offset > kCeRecordBytes - 4) Fatal(__LINE__, STATUS_VLX_SCP_INTERNAL_ERROR, ce);
    return Load(CeRecords().records[Index(ce)], offset);
}

void CeRecord_SetWord(ULONG ce, ULONG offset, ULONG value) {
    if (!ValidCe(ce) || offset > kCeRecordBytes - 4) Fatal(__LINE__, STATUS_VLX_SCP_INTERNAL_ERROR, ce);
    wire::StoreU32(CeRecords().records[Index(ce)] + offset, value);
}

ULONG CeRecord_MemorySize(ULONG ce) { return CeRecord_Word(ce, CEREC_MEMORY_KB); }

// ---- The compatibility check ----

std::vector<CeCompatFinding> CeRecord_Compare(const CeCompatInput& in, const std::uint8_t* ce1Record,
                                              const std::uint8_t* ce2Record, const std::uint8_t* aRecord,
                                              const std::uint8_t* bRecord) {
    Checker c{in, {}};
    // The common findings come first and are followed by those of exactly one of the two parts.
    // CeRecord_CheckCompatible posts them in this order.
    CommonPart(c, ce1Record, ce2Record);
    if (in.clsMode) {
        StrictPart(c, ce1Record, ce2Record);
    } else {
        LenientPart(c, ELEMENT_ID_CE1, ELEMENT_ID_CE2, ce1Record, ce2Record, aRecord, bRecord);
    }
    return c.out;
}

BOOLEAN CeRecord_CheckCompatible(ULONG kind, ULONG ceA, ULONG ceB) {
    if (!ValidCe(ceA) || !ValidCe(ceB)) Fatal(__LINE__, STATUS_VLX_SCP_INTERNAL_ERROR, ceA);
    CeRecordState& s = CeRecords();
    // CE1 and CE2 are tested even when ceA or ceB names another CE, since their records are
    // compared in either mode. A mismatch returns FALSE before anything is compared, posted or
    // flagged.
    for (ULONG ce : {ULONG{ELEMENT_ID_CE1}, ULONG{ELEMENT_ID_CE2}, ceA, ceB}) {
        if (Load(s.records[Index(ce)], CEREC_CE_NUMBER) != ce) return FALSE;
    }
    const ScpState& scp = Scp();
    const CeCompatInput in{kind,
                           ceA,
                           ceB,
                           scp.block[SCPW_ClsMode] != 0,
                           scp.block[SCPW_CeCpuSpeedTolerance],
                           CeBoot_ProcessorCount()};
    const std::vector<CeCompatFinding> findings =
        CeRecord_Compare(in, s.records[0], s.records[1], s.records[Index(ceA)], s.records[Index(ceB)]);

    // Which CEs' reports may still hear of errors and of warnings.
    bool mayPostError = false, mayPostWarning = false;
    bool mayPostErrorAb = false, mayPostWarningAb = false;
    {
        KIRQL old;
        // The flags are gathered into local booleans so that the events can be queued after the
        // lock is released. The lock is taken a second time below to set the flags.
        KeAcquireSpinLock(Scp_CeRecordsLock(), &old);
        for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
            const CeReadyRecord& r = ScpCe().ready[Index(ce)];
            if (r.packet == nullptr) continue;
            const bool pair = ce == ELEMENT_ID_CE1 || ce == ELEMENT_ID_CE2;
            const bool ab = ce == ceA || ce == ceB;
            // One CE with a clear flag is enough to allow posting. If CE1's report has been
            // refused but CE2 holds a fresh one, the errors are posted again.
            if (pair && r.refused == 0) mayPostError = true;
            if (pair && r.warned == 0) mayPostWarning = true;
            if (ab && r.refused == 0) mayPostErrorAb = true;
            if (ab && r.warned == 0) mayPostWarningAb = true;
        }
        KeReleaseSpinLock(Scp_CeRecordsLock(), old);
    }
    // Set when this IOP is not the active one, and then added to the flags of each event posted
    // below.
    const ULONG notToCes = Scp_OwnIopId() != Scp_GetActiveIopId() ? MON_EVENT_NOT_TO_CES : 0;
    bool anyError = false, anyWarning = false;
    // The lenient part's processor findings name a and b; everything else CE1 and CE2.
    const auto namesAb = [](NTSTATUS code) {
        return code == STATUS_VLX_CEREC_FAMILY_DIFFERS || code == STATUS_VLX_CEREC_STEPPING_DIFFERS ||
               code == STATUS_VLX_CEREC_JOINING_MEMORY_SMALLER || code == STATUS_VLX_CEREC_JOINING_PROCESSORS_FEWER;
    };
    for (const CeCompatFinding& f : findings) {
        // STATUS_VLX_CEREC_FEATURES_DIFFER is used by both parts, so the format tells them apart:
        // 0x2D84 comes from LenientPart and 0x1C0 from StrictPart.
        const bool ab = namesAb(f.code) || (f.code == STATUS_VLX_CEREC_FEATURES_DIFFER && f.format == 0x2D84);
        const bool may = f.error ? (ab ? mayPostErrorAb : mayPostError) : (ab ? mayPostWarningAb : mayPostWarning);
        (f.error ? anyError : anyWarning) = true;
        // The finding has already been counted in anyError or anyWarning, so a repeated check that
        // posts nothing still gives the same answer.
        if (!may) continue;
        MonitorEventRecord e{};
        e.eventCode = static_cast<ULONG>(f.code);
        e.flags = f.format | notToCes;
        e.value1 = f.value1;
        e.value2 = f.value2;
        for (int i = 0; i < 4; ++i) e.data[i] = f.data[i];
        Scp_QueueEventOrStop(e, __LINE__);
    }
    if (anyError || anyWarning) {
        KIRQL old;
        KeAcquireSpinLock(Scp_CeRecordsLock(), &old);
        for (ULONG ce : {ULONG{ELEMENT_ID_CE1}, ULONG{ELEMENT_ID_CE2}}) {
            CeReadyRecord& r = ScpCe().ready[Index(ce)];
            // The packet is tested again because the lock was released in between and the report
            // seen earlier may be gone.
            if (r.packet == nullptr) continue;
            if (anyWarning) r.warned = 1;
            if (anyError) r.refused = 1;
        }
        KeReleaseSpinLock(Scp_CeRecordsLock(), old);
    }
    // Warnings alone leave the CEs compatible.
    return anyError ? FALSE : TRUE;
}

// ---- The platform module ----

ULONG CeModule_BodySum(std::span<const std::uint8_t> body) {
    // The sum wraps at 32 bits. For the body 01 00 00 00 02 it is 0x12669999 + 1 + 2 = 0x1266999C,
    // and the matching checksum field is 0xED996664, which brings the total to 0.
    ULONG sum = kCeModuleChecksumSeed;
    std::size_t i = 0;
    for (; i + 4 <= body.size(); i += 4) sum += wire::LoadU32(body.data() + i);
    // Takes up where the word loop stopped and runs at most three times; i stays fixed while k
    // gives both the byte and its shift.
    for (std::size_t k = 0; i + k < body.size(); ++k) sum += static_cast<ULONG>(body[i + k]) << (8 * k);
    return sum;
}

IopPacketDescriptor* CeMsg_Allocate(ULONG code, ULONG bodyBytes) {
    IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(bodyBytes, 0);
    if (p == nullptr) Fatal(__LINE__, STATUS_VLX_NO_MEMORY, code);
    auto* body = static_cast<std::uint8_t*>(p->data1.buffer);
    // Zeroed first so that fields the builders below leave unset go out as 0, for example bytes 20
    // to 27 of a memory write. The body must hold at least 8 bytes for the code at offset 4.
    std::memset(body, 0, bodyBytes);
    wire::StoreU32(body + 4, code);
    p->header.kind = PACKET_KIND_CE_CONTROL;
    p->header.length = bodyBytes;
    p->header.xrn.destinationClientId = kBootSyncCeFirmwareClient;
    p->header.xrn.sourceClientId = CLIENT_ID_SCP;
    return p;
}

IopPacketDescriptor* CeMsg_MemoryWrite(USHORT segment, USHORT offset, std::span<const std::uint8_t> data) {
    if (data.size() > kCeModulePieceBytes) Fatal(__LINE__, STATUS_VLX_SCP_INTERNAL_ERROR, static_cast<ULONG>(data.size()));
    // A 32-byte head stands before the data, so a full piece of 512 bytes makes a body of 544.
    const ULONG bytes = 32 + static_cast<ULONG>(data.size());
    IopPacketDescriptor* p = CeMsg_Allocate(CE_CONTROL_MEMORY_WRITE, bytes);
    auto* body = static_cast<std::uint8_t*>(p->data1.buffer);
    wire::StoreU32(body + 8, 3);
    wire::StoreU32(body + 12, 3);
    wire::StoreU16(body + 16, segment);
    wire::StoreU16(body + 18, offset);
    wire::StoreU32(body + 28, static_cast<ULONG>(data.size()));
    if (!data.empty()) std::memcpy(body + 32, data.data(), data.size());
    // Sealed last, after the head and the data are in place; no byte of the body is written
    // afterwards.
    SealControlMessage(std::span<std::uint8_t>(body, bytes));
    return p;
}

BOOLEAN CeModule_SendExecute(ULONG kind, PULONG mask, USHORT segment, USHORT offset) {
    IopPacketDescriptor* p = CeMsg_Allocate(CE_CONTROL_EXECUTE, 24);
    auto* body = static_cast<std::uint8_t*>(p->data1.buffer);
    wire::StoreU32(body + 12, 3);
    wire::StoreU16(body + 16, segment);
    wire::StoreU16(body + 18, offset);
    SealControlMessage(std::span<std::uint8_t>(body, 24));
    return BootSync_SendToCes(kind, mask, p);
}

namespace {

void PostModuleEvent(NTSTATUS code, ULONG format, ULONG d0, ULONG d1 = 0, ULONG d2 = 0) {
    MonitorEventRecord e{};
    e.eventCode = static_cast<ULONG>(code);
    e.flags = format;
    e.data[0] = d0;
    e.data[1] = d1;
    e.data[2] = d2;
    Scp_QueueEventOrStop(e, __LINE__);
}

// A read that failed: the event, the module status latched, the file closed.
NTSTATUS ReadFailed(HANDLE file, ULONG format, ULONG number, ULONG d1 = 0, ULONG d2 = 0) {
    PostModuleEvent(STATUS_VLX_CEMOD_READ_FAILED, format, number, d1, d2);
    // The number names the step of ReadModule that failed and is also the event's first data word.
    // A file that cannot be opened does not pass through here and leaves moduleStatus unchanged.
    CeRecords().moduleStatus = number;
    ZwClose(file);
    return STATUS_VLX_IO_FAILURE;
}

// Reads up to `length` bytes at `offset`; the end of the file reads as 0 bytes.
NTSTATUS ReadAt(HANDLE file, std::uint8_t* buffer, ULONG length, ULONG offset, ULONG* read) {
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER at;
    at.QuadPart = offset;
    *read = 0;
    const NTSTATUS status = ZwReadFile(file, nullptr, nullptr, nullptr, &io, buffer, length, &at, nullptr);
    // Success with *read at 0, so callers have to look at the count as well as the status.
    // ReadModule does this for the header and for a body of stated length.
    if (status == STATUS_END_OF_FILE) return STATUS_SUCCESS;
    if (NT_SUCCESS(status)) *read = static_cast<ULONG>(io.Information);
    return status;
}

// Reads the module file into a pool buffer; the image (header and body) and its length, or the
// failure already posted.
NTSTATUS ReadModule(std::uint8_t** image, ULONG* imageBytes) {
    ScpState& scp = Scp();
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &scp.cePlatformModulePath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE file = nullptr;
    const NTSTATUS opened = ZwCreateFile(&file, FILE_GENERIC_READ, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                                         FILE_SHARE_READ, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    // There is no handle to close yet, so this path posts its own event and does not use
    // ReadFailed.
    if (!NT_SUCCESS(opened)) {
        PostModuleEvent(STATUS_VLX_CEMOD_OPEN_FAILED, 0x400, static_cast<ULONG>(opened));
        return STATUS_VLX_IO_FAILURE;
    }
    std::uint8_t header[kCeModuleHeaderBytes];
    ULONG read = 0;
    NTSTATUS status = ReadAt(file, header, kCeModuleHeaderBytes, 0, &read);
    if (!NT_SUCCESS(status) || read != kCeModuleHeaderBytes) {
        // A file shorter than a header failed its header read as surely as an error does.
        return ReadFailed(file, 0xC00, 1, NT_SUCCESS(status) ? static_cast<ULONG>(STATUS_END_OF_FILE) : static_cast<ULONG>(status));
    }
    // Compares the nine characters without a terminating zero; the body length follows directly at
    // offset 9.
    if (std::memcmp(header, "VLXPLAT16", 9) != 0) return ReadFailed(file, 0x400, 2);
    const ULONG bodyLength = wire::LoadU16(header + CEMOD_BODY_LENGTH);
    // The field has 16 bits and can hold up to 65535, so values from 65410 on are turned away here
    // before they size the buffer.
    if (bodyLength > kCeModuleMaxBody) return ReadFailed(file, 0x1C00, 3, bodyLength, kCeModuleMaxBody);
    // A length of 0 means that the header states none: the body is then whatever follows the
    // header, up to the maximum.
    const ULONG toRead = bodyLength != 0 ? bodyLength : kCeModuleMaxBody;
    auto* buffer = static_cast<std::uint8_t*>(VlxMon_AllocateNonPagedPoolWithTag(kCeModuleHeaderBytes + toRead, kPoolTag, 0));
    if (buffer == nullptr) {
        VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_CERECORD, STATUS_VLX_CEMOD_NO_POOL, toRead);
    }
    std::memcpy(buffer, header, kCeModuleHeaderBytes);
    status = ReadAt(file, buffer + kCeModuleHeaderBytes, toRead, kCeModuleHeaderBytes, &read);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(buffer, kPoolTag);
        return ReadFailed(file, 0xC00, 4, static_cast<ULONG>(status));
    }
    // A short read is an error only against a stated length. With none stated, the bytes read are
    // the body, even if there are none.
    if (bodyLength != 0 && read < bodyLength) {
        ExFreePoolWithTag(buffer, kPoolTag);
        return ReadFailed(file, 0x1C00, 5, bodyLength, read);
    }
    const ULONG checksum = wire::LoadU32(header + CEMOD_CHECKSUM);
    // A checksum field of 0 means there is nothing to verify. The sum covers the bytes actually
    // read, not the size of the buffer.
    if (checksum != 0 &&
        CeModule_BodySum(std::span<const std::uint8_t>(buffer + kCeModuleHeaderBytes, read)) + checksum != 0) {
        ExFreePoolWithTag(buffer, kPoolTag);
        return ReadFailed(file, 0x400, 6);
    }
    if (!NT_SUCCESS(ZwClose(file))) {
        VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_CERECORD, STATUS_VLX_SCP_INTERNAL_ERROR, 0);
    }
    *image = buffer;
    *imageBytes = kCeModuleHeaderBytes + read;
    return STATUS_SUCCESS;
}

// Waits for each CE's CeModuleStatus.
NTSTATUS WaitModuleStatus(ULONG kind, PULONG mask) {
    const NTSTATUS failed = kind == CEMOD_KIND_BOOT ? STATUS_VLX_CEMOD_RUN_FAILED_BOOT : STATUS_VLX_CEMOD_RUN_FAILED_SYNCH;
    // One deadline for both CEs together; an answer from one does not extend the time of the
    // other.
    const ULONGLONG deadline = Scp_TickNow() + Scp_SecondsToTicks(Scp().block[SCPW_CexControlMessageTimer]);
    ULONG done = 0;
    // A CE stops being waited for when it is done or has left the mask. With mask 3 and done 1,
    // CE2's bit 2 remains and the wait goes on; the 0x3 leaves a CE3 bit out.
    auto allDone = [&] { return (*mask & ~done & 0x3) == 0; };
    while (Scp_TickNow() <= deadline && !allDone()) {
        LARGE_INTEGER oneSecond;
        oneSecond.QuadPart = Scp().oneSecond;
        // The wait is bounded, so the deadline is tested again even if no message arrives. Its
        // result is not needed, because the queue is looked at either way.
        KeWaitForSingleObject(Scp_QueueEvent(SCP_QUEUE_CE_CODE48), Executive, KernelMode, FALSE, &oneSecond);
        // Empties the queue on each pass, as several statuses may have arrived by the time the
        // wait ends.
        while (IopPacketDescriptor* p = Scp_RemoveQueueOrClearEvent(SCP_QUEUE_CE_CODE48)) {
            const ULONG ce = p->node == ELEMENT_ID_CE1 ? ELEMENT_ID_CE1 : ELEMENT_ID_CE2;
            ULONG status = 0;
            // A status too short to hold its result is no success.
            if (!Scp_MessageWord(p, 2, &status)) status = static_cast<ULONG>(STATUS_VLX_BUFFER_TOO_SMALL);
            Scp_ReleaseMessage(p);
            // A CE that has already left the mask is ignored, so its late answer cannot bring it
            // back.
            if ((*mask & Bit(ce)) == 0) continue;
            // A second status in one run costs the CE its place in the mask, even though its first
            // one reported success.
            if ((done & Bit(ce)) != 0) {
                FhReportCeCommFailure(ce, kCeCommFailureKind, static_cast<ULONG>(STATUS_VLX_CEMOD_SECOND_STATUS), 0);
                *mask &= ~Bit(ce);
                continue;
            }
            // Zero is the only success. Any other value posts the event with that value and takes
            // the CE out of the mask.
            if (status == 0) {
                done |= Bit(ce);
                continue;
            }
            MonitorEventRecord e{};
            e.eventCode = static_cast<ULONG>(failed);
            e.flags = 0x404;
            e.value1 = ce;
            e.data[0] = status;
            Scp_QueueEventOrStop(e, __LINE__);
            *mask &= ~Bit(ce);
            FhReportCeCommFailure(ce, kCeCommFailureKind, kCeCommFailureStatus, 0x1B);
        }
    }
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE2; ++ce) {
        // What is left after the loop are CEs that did not answer in time. They are reported with
        // STATUS_VLX_TIMEOUT in place of a status of their own.
        if ((*mask & Bit(ce)) == 0 || (done & Bit(ce)) != 0) continue;
        MonitorEventRecord e{};
        e.eventCode = static_cast<ULONG>(failed);
        e.flags = kind == CEMOD_KIND_BOOT && ce == ELEMENT_ID_CE2 ? 0x405 : 0x404;
        e.value1 = ce;
        e.data[0] = static_cast<ULONG>(STATUS_VLX_TIMEOUT);
        Scp_QueueEventOrStop(e, __LINE__);
        FhReportCeCommFailure(ce, kCeCommFailureKind, kCeCommFailureStatus, 0x1C);
        *mask &= ~Bit(ce);
    }
    // The run succeeds if one CE is left. The caller must go on with the reduced mask, not the one
    // it passed in.
    return *mask != 0 ? STATUS_SUCCESS : STATUS_VLX_IO_FAILURE;
}

}  // namespace

NTSTATUS CeModule_LoadAndStart(ULONG kind, PULONG mask) {
    CeRecordState& s = CeRecords();
    std::uint8_t* image = nullptr;
    ULONG imageBytes = 0;
    if (!NT_SUCCESS(ReadModule(&image, &imageBytes))) return STATUS_VLX_IO_FAILURE;
    ++s.moduleLoads;
    // Real-mode addressing: segment times 16 plus offset, so 0x9000:0x0010 becomes 0x90010. The
    // header is part of the image and is written at this address, with the body 103 bytes further
    // on.
    const ULONG load = static_cast<ULONG>(wire::LoadU16(image + CEMOD_LOAD_SEGMENT)) * 16 + wire::LoadU16(image + CEMOD_LOAD_OFFSET);
    const USHORT entrySegment = wire::LoadU16(image + CEMOD_ENTRY_SEGMENT);
    const USHORT entryOffset = wire::LoadU16(image + CEMOD_ENTRY_OFFSET);

    // What the code-48 queue holds now answers no module of this run: a late status of an earlier
    // run or of a take-over would be taken for a CE's answer, and its real answer then as a second.
    while (IopPacketDescriptor* stale = Scp_RemoveQueueOrClearEvent(SCP_QUEUE_CE_CODE48)) {
        Scp_ReleaseMessage(stale);
        ++s.staleStatusesReleased;
    }

    bool left = true;
    // Sending ends as soon as no CE is left to receive. An image of 1127 bytes goes out as pieces
    // of 512, 512 and 103.
    for (ULONG piece = 0; piece < Pieces(imageBytes) && left; ++piece) {
        const ULONG at = piece * kCeModulePieceBytes;
        const ULONG bytes = imageBytes - at < kCeModulePieceBytes ? imageBytes - at : kCeModulePieceBytes;
        const ULONG address = load + at;
        // The address is split anew for each piece, with an offset of at most 15, so 512 bytes
        // cannot run past the end of a 64 KB segment. The piece at 0x90210 goes to 0x9021:0x0000.
        IopPacketDescriptor* p = CeMsg_MemoryWrite(static_cast<USHORT>(address >> 4), static_cast<USHORT>(address & 0xF),
                                                   std::span<const std::uint8_t>(image + at, bytes));
        left = BootSync_SendToCes(kind, mask, p) != FALSE;
        ++s.moduleWritesSent;
    }
    // Freed before the result is looked at, so both outcomes release it. The messages carry their
    // own copies of the data.
    ExFreePoolWithTag(image, kPoolTag);
    if (!left) return STATUS_VLX_IO_FAILURE;
    // Sent only after the last piece, because the CE starts running the image on this message. The
    // entry segment and offset are taken from the header as they stand, without adding the load
    // address.
    if (!CeModule_SendExecute(kind, mask, entrySegment, entryOffset)) return STATUS_VLX_IO_FAILURE;
    return WaitModuleStatus(kind, mask);
}
