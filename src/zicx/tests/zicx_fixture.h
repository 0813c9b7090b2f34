// Simulated IOPs with the monitor, the event provider and a ZIC card, for the transport's tests.
// The transport either loads as the machine's driver, or a test thread runs its entry on a state
// of its own, so that the test sees the status it answers and what it leaves behind.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/eventlog/eventlog.h"
#include "platform/hal/pci.h"
#include "platform/nt/errorlog.h"
#include "platform/registry/registry.h"
#include "platform/zic/fabric.h"
#include "sim/cemodel/ce_model.h"
#include "src/evtp/vlxevtp_driver.h"
#include "src/mon/fh/fh.h"
#include "src/mon/mon/mon.h"
#include "src/mon/vsm/vsmkey.h"
#include "src/zicapi/tests/zic_fixture.h"
#include "src/zicx/zicx.h"
#include "tests/support/world_fixture.h"

namespace zicxtest {

constexpr const char* kMonitorKey = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Monitor";
constexpr const char* kParametersKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\VlxZicx\\Parameters";
constexpr ULONG kVector = 0x35;

// Builds one DMA chain of `messages` on CE card `n`, back to back, and starts it, the card's
// interrupts acknowledged first when `ack` is set; run on the CE's machine.
inline void StartCeDma(zictest::Node& n, const std::vector<std::vector<std::uint8_t>>& messages, bool ack) {
    const ULONG entries = static_cast<ULONG>(std::max<std::size_t>(8, messages.size() * 4 + 1));
    std::uint8_t* chain = n.arena.Take(8 * entries, 8);
    std::uint8_t* cursor = chain;
    ULONG remaining = entries;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        std::uint8_t* copy = n.arena.Take(messages[i].size());
        std::memcpy(copy, messages[i].data(), messages[i].size());
        ASSERT_EQ(ZicApiBuildDmaEntries(&n.adapter, reinterpret_cast<ULONG_PTR>(copy), static_cast<ULONG>(messages[i].size()),
                                        ZIC_DMA_VIRTUAL, &cursor, &remaining, ZIC_DMA_ANY_ALIGNMENT, i + 1 == messages.size()),
                  STATUS_SUCCESS);
    }
    if (ack) ZicApiAckInterrupts(&n.adapter, 0x9);
    ZicApiStartSendDma(&n.adapter, n.Phys(chain));
}

class ZicxFixture : public vlxtest::WorldFixture {
protected:
    explicit ZicxFixture(std::uint64_t seed = 1) : vlxtest::WorldFixture(seed), fabric_(world()) {}

    // IOP `iop` (1 or 2) configured with id 16 + iop; its card is the card of IOP `cardOf` (0: none).
    // With `load` the transport is one of its drivers, after the monitor.
    sim::Machine& MakeIop(int iop, bool load, const std::function<void(platform::Registry&)>& edit = nullptr,
                          int cardOf = -1, int processors = 1, std::string name = "") {
        if (name.empty()) name = "IOP" + std::to_string(iop);
        platform::Registry reg;
        reg.SetDword(kMonitorKey, "OvixType", 2);
        reg.SetDword(kMonitorKey, "IopId", 16 + static_cast<ULONG>(iop));
        reg.SetString("HKLM\\SYSTEM\\CurrentControlSet\\Control", "SystemStartOptions", "FASTDETECT");
        reg.CreateKey("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Iopx");
        reg.SetString("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\SCP", "CePlatformName", "Corvantis CE Platform");
        reg.SetString("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\SCP", "CePlatformInitModule16", "VlxCePi.bin");
        VsmWriteProviderKey(reg);
        // The fault handler's entry phase waits this long even when every entry is in: 20 ms in
        // place of 350, so that the runs the transport's records open (each holding every
        // processor while it polls) do not make up most of a test's time.
        reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Fault Handler", "WAIT TIME ENTRY", 20000);
        if (edit) edit(reg);
        std::filesystem::create_directories(dir() / name);
        EXPECT_EQ(reg.SaveFile(dir() / name / "registry.reg"), STATUS_SUCCESS);
        sim::Machine& m = AddMachine(name, processors);
        madeIops_.push_back(&m);
        std::vector<sim::DriverSpec> drivers = {{"VlxMon", [] { return std::make_unique<VlxMon>(); }}};
        if (load) drivers.push_back({"VlxZicx", [] { return std::make_unique<VlxZicx>(); }});
        drivers.push_back({"VlxEvtP", [] { return std::make_unique<VlxEvtpDriver>(); }});
        m.SetDrivers(std::move(drivers));
        if (cardOf < 0) cardOf = iop;
        if (cardOf > 0) fabric_.AddIopCard(m, cardOf, kVector, cardBus_, cardSlot_);
        return m;
    }

    sim::Machine& BootIop(int iop, bool load, const std::function<void(platform::Registry&)>& edit = nullptr,
                          int cardOf = -1, int processors = 1, const std::string& name = "") {
        sim::Machine& m = MakeIop(iop, load, edit, cardOf, processors, name);
        m.PowerOn();
        RunFor(200 * sim::kNsPerMs);
        return m;
    }

    // Runs `body` in a system thread of `m` and lets the world run for `ns`.
    void OnIop(sim::Machine& m, std::function<void()> body, sim::TimeNs ns = 100 * sim::kNsPerMs) {
        Spawn(m, 8, std::move(body));
        RunFor(ns);
    }

    // Runs `body` in a system thread of `m` and lets the world run until it has returned, for
    // `limitMs` virtual milliseconds at most.
    void OnUntilDone(sim::Machine& m, const std::function<void()>& body, int limitMs = 1000) {
        bool done = false;
        Spawn(m, 12, [&] {
            body();
            done = true;
        });
        for (int i = 0; i < limitMs && !done; ++i) RunFor(sim::kNsPerMs);
        ASSERT_TRUE(done);
    }

    // CE c's machine with its firmware model as its driver (`prepare` sets the model up first) and
    // its ZIC card cabled in; the caller powers it on.
    sim::Machine& AddModelCe(int c, std::unique_ptr<cemodel::CeModel>& model,
                             const std::function<void(cemodel::CeModel&)>& prepare = nullptr) {
        model = std::make_unique<cemodel::CeModel>(c);
        model->settings().scriptedTransport = true;  // the CE's transport as the model plays it
        if (prepare) prepare(*model);
        sim::Machine& ce = AddMachine("CE" + std::to_string(c));
        ce.SetDrivers({model->Driver(ce)});
        fabric_.AddCeCard(ce, c, kVector);
        return ce;
    }

    // CE c's machine with its ZIC card cabled in, the card initialised and both its ports Ready.
    void BootCeCard(zictest::Node& n, int c) {
        n.machine = &Boot("CE" + std::to_string(c));
        n.card = &fabric_.AddCeCard(*n.machine, c, kVector);
        n.role = ZIC_ROLE_CE;
        n.Prepare();
        OnUntilDone(*n.machine, [&] {
            ASSERT_EQ(n.Initialize(), STATUS_SUCCESS);
            for (ULONG p = 1; p <= 2; ++p) ZicApiSetPortState(&n.adapter, p, platform::zic::PORT_READY, nullptr);
        });
    }

    // CE card `n` sends the messages back to back in one DMA chain; the world runs `ns` after.
    void SendFromCe(zictest::Node& n, const std::vector<std::vector<std::uint8_t>>& messages, sim::TimeNs ns) {
        OnUntilDone(*n.machine, [&] {
            StartCeDma(n, messages, true);
            ZicApiWaitConditionPolled(&n.adapter, 10, 1000);
        });
        RunFor(ns);
        SettleAll();
    }

    // CE card `n` sends one priority message; the world runs `ns` after, and the IOPs settle.
    void SendPriorityFromCe(zictest::Node& n, const std::vector<std::uint8_t>& bytes, sim::TimeNs ns) {
        OnUntilDone(*n.machine, [&] {
            EXPECT_EQ(ZicApiSendPriorityMessage(&n.adapter, bytes.data(), static_cast<ULONG>(bytes.size())), STATUS_SUCCESS);
        });
        RunFor(ns);
        SettleAll();
    }

    // Until `m`'s fault handler has no event open (or `m` has stopped): a report waits for the
    // peer's answer or its sync time, then the run holds every processor while it polls for the
    // peers, the better part of a second when none answers; a report made meanwhile opens the
    // next event. A thread of `m` looks, so the look itself waits while the run holds `m`.
    void Settle(sim::Machine& m, int limitMs = 5000) {
        for (int i = 0; i < limitMs && m.IsRunning();) {
            auto idle = std::make_shared<int>(-1);
            Spawn(m, 12, [idle] {
                const FhState& fh = Fh();
                *idle = fh.current == nullptr || (fh.current->state == FHSTATE_IDLE && fh.machineRunning == 0) ? 1 : 0;
            });
            for (; i < limitMs && *idle < 0 && m.IsRunning(); ++i) RunFor(sim::kNsPerMs);
            if (*idle == 1) return;
        }
    }
    void SettleAll() {
        for (sim::Machine* m : madeIops_) Settle(*m);
    }

    // `to`'s fault handler takes `from`'s generation, as the IOP in service takes the joining
    // IOP's at a join: the fault handlers' messages carry it, and each takes the other's only
    // when it is its own (a message of another generation is rejected as bad data).
    void ShareFhGeneration(sim::Machine& from, sim::Machine& to) {
        FhGeneration generation;
        OnUntilDone(from, [&] { generation = Fh().generation; }, 5000);
        OnUntilDone(to, [&] {
            VlxIopx_SynchronizeExecution(nullptr, [](PVOID g) -> BOOLEAN {
                Fh().generation = *static_cast<const FhGeneration*>(g);
                return TRUE;
            }, &generation);
        }, 5000);
    }

    // Runs `fn` in a system thread of `m` synchronised with its card's interrupt, as the monitor
    // calls the transport's path control, and gives back what it answered.
    NTSTATUS Synchronized(sim::Machine& m, std::function<NTSTATUS()> fn) {
        struct Args {
            std::function<NTSTATUS()>* fn;
            NTSTATUS status;
        } a{&fn, 0};
        // Until the routine has run (a fault-handler run may hold the interrupt for a while) or
        // has stopped the IOP.
        bool done = false;
        Spawn(m, 8, [&] {
            VlxIopx_SynchronizeExecution(nullptr, [](PVOID p) -> BOOLEAN {
                auto* a = static_cast<Args*>(p);
                a->status = (*a->fn)();
                return TRUE;
            }, &a);
            done = true;
        });
        for (int i = 0; i < 2000 && !done && m.IsRunning(); ++i) RunFor(sim::kNsPerMs);
        EXPECT_TRUE(done || !m.IsRunning());
        return a.status;
    }

    // The transport's entry run by a test thread on a state of its own (as the machine's loader
    // would, with the driver's service key).
    // The state lives in the machine's memory, as a loaded driver's does, and stays as long as the
    // machine: a transport that started is registered with IOPX, which goes on calling it.
    struct Run {
        VlxZicx* driver = nullptr;
        DRIVER_OBJECT object{};
        NTSTATUS status = STATUS_PENDING;
        // What the start holds of the machine: its own pool, device objects, interrupt objects,
        // resource lists and contiguous memory.
        ULONGLONG heldBefore = 0, heldAfter = 0;
        ULONGLONG contiguousBefore = 0, contiguousAfter = 0;
    };
    static ULONGLONG Held(sim::Machine& m) {
        ULONGLONG bytes = 0;
        for (ULONG tag : {kZicxPoolTag, PoolTag("Dev "), 0x746E4949u, PoolTag("Pci ")}) {
            bytes += m.pool().StatsFor(tag).outstandingBytes;
        }
        return bytes;
    }
    NTSTATUS StartOn(Run& run) {
        static const std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VlxZicx";
        UNICODE_STRING p{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2),
                         const_cast<PWSTR>(path.data())};
        sim::Machine& m = *sim::CurrentMachine();
        run.heldBefore = Held(m);
        run.contiguousBefore = platform::pci::ContiguousBytes(m);
        if (run.driver == nullptr) run.driver = new VlxZicx;
        run.status = ZicxDriverEntry(run.driver->state, &run.object, &p);
        run.heldAfter = Held(m);
        run.contiguousAfter = platform::pci::ContiguousBytes(m);
        return run.status;
    }

    // The dump words of the events a machine's System log holds with this code.
    std::vector<std::vector<ULONG>> Events(const std::string& name, ULONG code) {
        platform::EventLogFileContents contents;
        std::string error;
        std::vector<std::vector<ULONG>> found;
        if (platform::ReadEventLogFile(dir() / name / "eventlog" / "System.evt", contents, error) < 0) return found;
        for (const auto& r : contents.records) {
            if (r.eventId != code) continue;
            std::vector<ULONG> words;
            const std::size_t from = platform::kErrorLogPacketFixedSize + 16;
            for (std::size_t at = from; at + 4 <= r.data.size(); at += 4) {
                ULONG w;
                std::memcpy(&w, r.data.data() + at, 4);
                words.push_back(w);
            }
            found.push_back(words);
        }
        return found;
    }

    bool DebugHas(const sim::Machine& m, const std::string& text) {
        for (const std::string& line : m.DebugLines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    platform::zic::Fabric fabric_;
    // The IOPs made, in order.
    std::vector<sim::Machine*> madeIops_;
    // Where the next machine's card sits on its PCI bus.
    ULONG cardBus_ = platform::zic::kDefaultPciBus;
    ULONG cardSlot_ = platform::zic::kDefaultPciSlot;
};

}  // namespace zicxtest
