// The CE platform module's load on a simulated IOP: the pieces the CEs get, each failure of the
// file's read with its event and the module status it leaves, and the wait for the CEs' statuses.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

#include "include/ce_control.h"
#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "platform/nt/errorlog.h"
#include "sim/bootdrv/module_file.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/ceboot.h"
#include "src/mon/scp/cerecord.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpce.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/tests/ce_model.h"
#include "src/mon/tests/fh_reports.h"
#include "src/mon/tests/mon_fixture.h"

namespace {

using montest::CeModel;

using montest::Wait;

double SecondsNow() { return static_cast<double>(Scp_TickNow()) * KeQueryTimeIncrement() / 1e7; }

// A CE's module status as the SCP's CE queue hands it on: into the code-48 queue, `afterMs` from
// now, from a thread of the IOP.
struct StatusAt {
    ULONG ce;
    ULONG status;
    ULONG afterMs;
};

class CeModuleLoad : public montest::MonFixture {
protected:
    sim::Machine& Start() {
        iop_ = &BootIop("IOP1", ELEMENT_ID_IOP1);
        OnIop(*iop_, [this] { model_.Attach(); }, sim::kNsPerMs);
        return *iop_;
    }
    void WriteModule(const std::vector<std::uint8_t>& bytes) {
        const auto folder = dir() / "IOP1" / "Windows" / "System32";
        std::filesystem::create_directories(folder);
        std::ofstream out(folder / "VlxCePi.bin", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    void RemoveModule() { std::filesystem::remove(dir() / "IOP1" / "Windows" / "System32" / "VlxCePi.bin"); }
    // The statuses arrive while `body` runs on the IOP.
    void On(const std::vector<StatusAt>& statuses, const std::function<void()>& body, ULONG seconds = 5) {
        for (const StatusAt& s : statuses) {
            Spawn(*iop_, 8, [s] {
                Wait(s.afterMs);
                IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(12, 0);
                ASSERT_NE(p, nullptr);
                std::vector<std::uint8_t> body = montest::CeBody(CE_CONTROL_STATUS, {s.status});
                std::memcpy(p->data1.buffer, body.data(), body.size());
                p->header.kind = PACKET_KIND_CE_CONTROL;
                p->header.length = 12;
                p->node = s.ce;
                Scp_InsertQueue(SCP_QUEUE_CE_CODE48, p);
            });
        }
        OnIop(*iop_, [this, body] {
            body();
            model_.Silence();
        }, static_cast<sim::TimeNs>(seconds) * sim::kNsPerSec);
    }
    // Memory writes and executes the CEs were sent, CE1's only.
    std::vector<CeModel::Received> ToCe1(ULONG code) {
        std::vector<CeModel::Received> out;
        for (const auto& r : model_.received) {
            if (r.node == ELEMENT_ID_CE1 && r.body.size() >= 8 && wire::LoadU32(r.body.data() + 4) == code) out.push_back(r);
        }
        return out;
    }
    std::vector<std::vector<ULONG>> Dumps(ULONG code) {
        std::vector<std::vector<ULONG>> out;
        for (const auto& r : SystemLog("IOP1")) {
            if (r.eventId != code) continue;
            std::vector<ULONG> words;
            for (std::size_t at = platform::kErrorLogPacketFixedSize + 16; at + 4 <= r.data.size(); at += 4) {
                words.push_back(wire::LoadU32(r.data.data() + at));
            }
            out.push_back(words);
        }
        return out;
    }

    CeModel model_;
    sim::Machine* iop_ = nullptr;
};

// A 1000-byte image at 9000:0000 goes to each CE as 512 and 488 bytes at 9000:0000 and
// 9020:0000, then CeExecute at its entry; each CE's memory then holds the file from its load
// address. A status left over from before the load is released, not taken for an answer.
TEST_F(CeModuleLoad, TheImageGoesOutInPiecesAtItsRealModeAddresses) {
    sim::Machine& iop = Start();
    bootdrv::ModuleSpec spec;
    spec.bodyBytes = 1000 - 103;
    spec.entryOffset = 0x120;
    const std::vector<std::uint8_t> file = bootdrv::BuildModule(spec);
    WriteModule(file);
    NTSTATUS status = STATUS_PENDING;
    ULONG mask = 0x3, released = 0;
    On({{ELEMENT_ID_CE1, 0, 100}, {ELEMENT_ID_CE2, 0, 100}}, [&] {
        // A late status of an earlier run, already queued.
        IopPacketDescriptor* stale = VlxIopx_AllocatePacketResources(12, 0);
        const std::vector<std::uint8_t> body = montest::CeBody(CE_CONTROL_STATUS, {7});
        std::memcpy(stale->data1.buffer, body.data(), body.size());
        stale->header.kind = PACKET_KIND_CE_CONTROL;
        stale->header.length = 12;
        stale->node = ELEMENT_ID_CE1;
        Scp_InsertQueue(SCP_QUEUE_CE_CODE48, stale);
        status = CeModule_LoadAndStart(CEMOD_KIND_BOOT, &mask);
        released = CeRecords().staleStatusesReleased;
    });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(mask, 0x3u);
    EXPECT_EQ(released, 1u);
    const auto writes = ToCe1(CE_CONTROL_MEMORY_WRITE);
    ASSERT_EQ(writes.size(), 2u);
    const ULONG sizes[] = {512, 488};
    const USHORT segments[] = {0x9000, 0x9020};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(writes[i].body.size(), 32u + sizes[i]);
        EXPECT_EQ(wire::LoadU16(writes[i].body.data() + 16), segments[i]);
        EXPECT_EQ(wire::LoadU16(writes[i].body.data() + 18), 0u);
        EXPECT_EQ(wire::LoadU32(writes[i].body.data() + 28), sizes[i]);
    }
    const auto executes = ToCe1(CE_CONTROL_EXECUTE);
    ASSERT_EQ(executes.size(), 1u);
    EXPECT_EQ(wire::LoadU16(executes[0].body.data() + 16), 0x9000u);
    EXPECT_EQ(wire::LoadU16(executes[0].body.data() + 18), 0x120u);
    for (ULONG ce = 1; ce <= 2; ++ce) {
        const std::uint8_t* memory = model_.Firmware(ce).memory().RamBytes(0x90000, file.size());
        EXPECT_TRUE(std::equal(file.begin(), file.end(), memory)) << "CE" << ce;
    }
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// Each failure of the read posts 0xC7D400C3 with its words and latches the module status, which
// then refuses the CE's boot admission (0xC7D400C3, once per ready report); a missing file posts
// 0xC7D400C2 at every attempt and latches nothing. Body length 0 with checksum 0 loads the file.
TEST_F(CeModuleLoad, ReadFailuresAreReportedAndLatched) {
    sim::Machine& iop = Start();
    struct Case {
        const char* name;
        std::function<void(bootdrv::ModuleSpec&)> spec;  // null: no file at all
        ULONG number;                                   // the module status it leaves (0: none)
        std::vector<ULONG> dump;
        ULONG piecesToCe1;
    };
    const Case cases[] = {
        {"missing", nullptr, 0, {}, 0},
        {"header short", [](bootdrv::ModuleSpec& s) { s.truncateTo = 60; }, 1, {1, static_cast<ULONG>(STATUS_END_OF_FILE)}, 0},
        {"signature", [](bootdrv::ModuleSpec& s) { s.wrongSignature = true; }, 2, {2}, 0},
        {"body length 65410", [](bootdrv::ModuleSpec& s) { s.bodyLengthField = 65410; }, 3, {3, 65410, 65409}, 0},
        {"body shorter than its length", [](bootdrv::ModuleSpec& s) { s.truncateTo = 103 + 2000; }, 5, {5, 4096, 2000}, 0},
        {"checksum", [](bootdrv::ModuleSpec& s) { s.wrongChecksum = true; }, 6, {6}, 0},
        {"length 0 and checksum 0: the whole file",
         [](bootdrv::ModuleSpec& s) {
             s.bodyLengthField = 0;
             s.withChecksum = false;
             s.bodyBytes = 1500;
         },
         0, {}, 4},
    };
    for (const Case& c : cases) {
        if (c.spec) {
            bootdrv::ModuleSpec spec;
            c.spec(spec);
            WriteModule(bootdrv::BuildModule(spec));
        } else {
            RemoveModule();
        }
        const std::size_t writesBefore = ToCe1(CE_CONTROL_MEMORY_WRITE).size();
        const std::size_t failedBefore = Dumps(0xC7D400C3).size();
        NTSTATUS status = STATUS_PENDING;
        ULONG latched = 99;
        On(c.number == 0 && c.spec ? std::vector<StatusAt>{{1, 0, 50}, {2, 0, 50}} : std::vector<StatusAt>{}, [&] {
            CeRecords().moduleStatus = 0;
            ULONG mask = 0x3;
            status = CeModule_LoadAndStart(CEMOD_KIND_BOOT, &mask);
            latched = CeRecords().moduleStatus;
        }, 3);
        EXPECT_EQ(status, c.spec && c.number == 0 ? STATUS_SUCCESS : STATUS_VLX_IO_FAILURE) << c.name;
        EXPECT_EQ(latched, c.number) << c.name;
        EXPECT_EQ(ToCe1(CE_CONTROL_MEMORY_WRITE).size() - writesBefore, c.piecesToCe1) << c.name;
        const auto failed = Dumps(0xC7D400C3);
        ASSERT_EQ(failed.size(), failedBefore + (c.number != 0 ? 1u : 0u)) << c.name;
        if (c.number != 0) {
            std::vector<ULONG> dump = failed.back();
            dump.resize(c.dump.size());
            EXPECT_EQ(dump, c.dump) << c.name;
        }
    }
    // Missing once more: another 0xC7D400C2.
    RemoveModule();
    On({}, [] {
        ULONG mask = 0x1;
        (void)CeModule_LoadAndStart(CEMOD_KIND_BOOT, &mask);
    }, 1);
    EXPECT_EQ(Dumps(0xC7D400C2).size(), 2u);

    // A latched status refuses every boot: once per ready report.
    BOOLEAN admitted[2] = {TRUE, TRUE};
    On({}, [&] {
        CeRecords().moduleStatus = 6;
        Scp().block[SCPW_Iop1BootDeviceState] = 2;
        for (ULONG kind : {1u, 2u}) {
            (void)VlxScp_RegisterBootDriver(kind, nullptr, nullptr, nullptr, [](IopPacketDescriptor*) { return STATUS_SUCCESS; });
        }
        Mon_SetElementState(CeIopLinkId(ELEMENT_ID_IOP1, ELEMENT_ID_CE1), LINK_STATE_ONLINE);
        model_.SendReady(ELEMENT_ID_CE1);
        Wait(10);
        Scp_ServiceCeQueue(ELEMENT_ID_CE1);
        admitted[0] = CeBoot_CheckAdmission(ELEMENT_ID_CE1);
        admitted[1] = CeBoot_CheckAdmission(ELEMENT_ID_CE1);
        Scp_DiscardCeReadyRecords();
    }, 1);
    EXPECT_FALSE(admitted[0]);
    EXPECT_FALSE(admitted[1]);
    const auto refusals = Dumps(0xC7D400C3);
    EXPECT_EQ(refusals.size(), 6u);  // five failed reads, one refusal
    EXPECT_EQ(refusals.back().front(), 6u);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// The wait for the statuses: a failed run or silence takes a CE out (0xC7D400D0 with the status,
// or with 0xC7D00008 after CexControlMessageTimer; CE2's silence in a boot not sent to the CEs),
// a second status from a CE that answered is a communication failure; no CE left is a failure.
TEST_F(CeModuleLoad, TheStatusWaitTakesOutTheCesThatDoNotRunTheModule) {
    sim::Machine& iop = Start();
    WriteModule(bootdrv::BuildModule(bootdrv::ModuleSpec{}));
    struct Case {
        const char* name;
        std::vector<StatusAt> statuses;
        ULONG maskAfter;
        NTSTATUS result;
        std::vector<std::pair<ULONG, ULONG>> failedRuns;  // CE, dump word
        ULONG secondStatusReports;
        double tookAtLeast;
    };
    const Case cases[] = {
        {"both run it", {{1, 0, 100}, {2, 0, 120}}, 0x3, STATUS_SUCCESS, {}, 0, 0},
        {"CE2 fails", {{1, 0, 100}, {2, 5, 120}}, 0x1, STATUS_SUCCESS, {{2, 5}}, 0, 0},
        {"CE2 silent", {{1, 0, 100}}, 0x1, STATUS_SUCCESS, {{2, 0xC7D00008}}, 0, 2.0},
        {"a second status from CE1", {{1, 0, 100}, {1, 0, 110}, {2, 0, 500}}, 0x2, STATUS_SUCCESS, {}, 1, 0},
        {"both fail", {{1, 9, 100}, {2, 9, 100}}, 0x0, STATUS_VLX_IO_FAILURE, {{1, 9}, {2, 9}}, 0, 0},
    };
    for (const Case& c : cases) {
        const std::size_t failedBefore = Dumps(0xC7D400D0).size();
        ULONG mask = 0x3, reports = 0;
        NTSTATUS result = STATUS_PENDING;
        double took = 0;
        On(c.statuses, [&] {
            const ULONG before = montest::FhQueuedReports(montest::kCeCommFailureIds);
            const double start = SecondsNow();
            result = CeModule_LoadAndStart(CEMOD_KIND_BOOT, &mask);
            took = SecondsNow() - start;
            reports = montest::FhQueuedReports(montest::kCeCommFailureIds) - before;
        }, 4);
        EXPECT_EQ(mask, c.maskAfter) << c.name;
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_GE(took, c.tookAtLeast) << c.name;
        EXPECT_LT(took, 3.5) << c.name;
        const auto failed = Dumps(0xC7D400D0);
        ASSERT_EQ(failed.size() - failedBefore, c.failedRuns.size()) << c.name;
        for (std::size_t i = 0; i < c.failedRuns.size(); ++i) {
            ASSERT_FALSE(failed[failedBefore + i].empty()) << c.name;
            EXPECT_EQ(failed[failedBefore + i][0], c.failedRuns[i].second) << c.name;
        }
        // Every CE taken out is reported to the fault handler.
        EXPECT_EQ(reports, static_cast<ULONG>(c.failedRuns.size()) + c.secondStatusReports) << c.name;
    }
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

}  // namespace
