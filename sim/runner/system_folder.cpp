#include "sim/runner/system_folder.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <span>

#include "platform/hal/hal.h"
#include "platform/nt/pnp.h"
#include "platform/nt/rtl.h"
#include "platform/zic/fabric.h"
#include "platform/registry/registry.h"
#include "sim/bootdrv/boot_drivers.h"
#include "sim/bootdrv/module_file.h"
#include "sim/dataclient/data_client.h"
#include "sim/dslseam/dsl_seam.h"
#include "sim/cemodel/ce_model.h"
#include "sim/net/network.h"
#include "sim/videoseam/video_redirector_seam.h"
#include "sim/workload/workload.h"
#include "sim/runner/catalogue.h"
#include "src/mon/vsm/vsmkey.h"

namespace vlxsim {

namespace fs = std::filesystem;

namespace {

constexpr const char* kControl = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control";
constexpr const char* kServices = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services";

// The system number of the systems the runner makes.
constexpr ULONG kSystemNumber = 1;

// The elements of an interconnect type, IOPs first.
struct ElementPlan {
    const char* name;
    bool isIop;
    ULONG iopId;
};

// The default IOPs' adapters: the IOP link on IL12 and the LAN, with locally administered
// addresses that differ between the IOPs.
std::vector<sim::net::NicConfig> DefaultNics(int iopNumber) {
    std::vector<sim::net::NicConfig> nics;
    const char* names[] = {"IopLink", "Lan"};
    const char* segments[] = {"IL12", "LAN"};
    for (int i = 0; i < 2; ++i) {
        sim::net::NicConfig nic;
        nic.name = names[i];
        nic.segment = segments[i];
        nic.permanent = {0x02, 0x56, 0x4C, 0x00, static_cast<std::uint8_t>(iopNumber), static_cast<std::uint8_t>(i + 1)};
        nic.current = nic.permanent;
        nics.push_back(nic);
    }
    return nics;
}

// The fault handler's values and threshold tree as the installation writes them. The threshold
// the syndrome checks count ZIC internal warnings on is "ZIC Internal".
void WriteFaultHandlerValues(platform::Registry& reg, const std::string& control) {
    const std::string fh = control + "\\Brenmoor\\Fault Handler";
    const std::pair<const char*, ULONG> values[] = {
        {"Debug Flags", 273919},      {"Wait Time Entry", 350000}, {"Dead Time Entry", 0},
        {"Max Time Entry", 375000},   {"Wait Time Callout", 0},    {"Dead Time Callout", 0},
        {"Max Time Callout", 385000}, {"Wait Time DU", 0},         {"Dead Time DU", 0},
        {"Max Time DU", 75000},
    };
    for (const auto& [name, value] : values) reg.SetDword(fh, name, value);
    struct Threshold {
        ULONG component;
        const char* name;
        std::uint64_t intervalMs;
        ULONG level;
        ULONG local;
        std::vector<std::uint64_t> instances;  // each with one history stamp
    };
    const Threshold thresholds[] = {
        {19, "IPI PCI", 60000, 3, 0, {0x1, 0x2, 0x11, 0x12}},
        {19, "ZIC Internal", 60000, 10, 0, {0x1, 0x2, 0x11, 0x12, 0x1101, 0x1102, 0x1201, 0x1202}},
        {19, "CEX SCOREBOARD SPACE", 60000, 3, 0, {0x1, 0x2}},
        {19, "BYPASSED XOFF TMO", 8000, 10, 1, {0x1, 0x2}},
        {19, "Callout CE", 3600000, 8, 0, {0x1, 0x2}},
        {19, "Callout IOP-CE Interconnect", 3600000, 8, 0, {0x1101, 0x1102, 0x1201, 0x1202}},
        {19, "Callout IOP-IOP Interconnect", 3600000, 8, 0, {0x1112}},
        {19, "Callout IOP", 3600000, 8, 0, {0x11, 0x12}},
        {19, "Unknown IOP Client", 3600000, 4, 0, {0x0}},
        {25, "InitMasterIopIdError", 1800000, 2, 1, {}},
        {25, "InitLocalProtocolError", 1800000, 3, 1, {}},
        {25, "InitRemoteProtocolError", 1800000, 3, 1, {}},
        {25, "JoinProtocolError", 3600000, 3, 1, {}},
        {25, "JoinProviderInitFailure", 3600000, 3, 1, {}},
        {25, "JoinThDatabaseLoadError", 3600000, 3, 1, {}},
        {25, "CeActivationError", 3600000, 3, 1, {}},
        {25, "InvalidActiveCePackets", 3600000, 10, 1, {}},
        {25, "InvalidIopMessages", 3600000, 10, 1, {}},
        {25, "ZicxCreditError", 3600000, 3, 1, {}},
        {12, "DeviceStateConflict", 10000, 3, 1, {}},
    };
    auto bytes = [](std::uint64_t v) {
        std::vector<std::uint8_t> out(8);
        for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
        return out;
    };
    for (const Threshold& t : thresholds) {
        const std::string key = fh + "\\Threshold\\" + std::to_string(t.component) + "\\" + t.name;
        reg.SetBinary(key, "Time Interval", bytes(t.intervalMs));
        reg.SetDword(key, "Threshold Level", t.level);
        reg.SetDword(key, "Local", t.local);
        for (std::uint64_t instance : t.instances) {
            char name[17];
            std::snprintf(name, sizeof name, "%016llX", static_cast<unsigned long long>(instance));
            reg.SetBinary(key + "\\Log", name, bytes(0x01000000));
        }
    }
}

// An IOP's CE platform module (a sound image of our own bytes) and its boot disk, whose first
// sector carries the boot signature and whose other sectors a pattern that names them.
bool WriteIopFiles(const fs::path& folder, std::string& error) {
    const std::vector<std::uint8_t> module = bootdrv::BuildModule(bootdrv::ModuleSpec{});
    std::vector<std::uint8_t> disk(128 * bootdrv::kSectorBytes);
    for (std::size_t i = 0; i < disk.size(); ++i) disk[i] = static_cast<std::uint8_t>((i / bootdrv::kSectorBytes) + i * 3);
    disk[510] = 0x55;
    disk[511] = 0xAA;
    const std::pair<fs::path, const std::vector<std::uint8_t>*> files[] = {
        {folder / "Windows" / "System32" / "VlxCeP16.bin", &module}, {folder / "disks" / "boot.img", &disk}};
    for (const auto& [path, bytes] : files) {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
        if (!out) {
            error = "cannot write " + path.string();
            return false;
        }
    }
    return true;
}

bool WriteMachine(const fs::path& dir, const ElementPlan& element, ULONG ovixType, CeTransport ces, std::string& error) {
    const fs::path folder = dir / element.name;
    std::error_code ec;
    fs::create_directories(folder / "Windows" / "System32" / "Config", ec);
    fs::create_directories(folder / "eventlog", ec);
    fs::create_directories(folder / "disks", ec);
    if (ec) {
        error = "cannot create " + folder.string() + ": " + ec.message();
        return false;
    }
    platform::Registry reg;
    const std::string control = kControl;
    reg.SetString(control + "\\ComputerName\\ComputerName", "ComputerName", element.name);
    reg.SetString(control, "SystemStartOptions", "FASTDETECT");
    reg.SetMultiString(control + "\\ServiceGroupOrder", "List",
                       {"Boot Bus Extender", "System Bus Extender", "SCSI miniport", "Base", "Extended base",
                        "Vlx Monitor", "Vlx Transport", "Vlx Provider", "NDIS", "PNP_TDI"});
    reg.CreateKey(kServices);
    if (element.isIop) {
        reg.SetDword(control + "\\Brenmoor\\Monitor", "OvixType", ovixType);
        reg.SetDword(control + "\\Brenmoor\\Monitor", "IopId", element.iopId);
        // One installation, one number: every IOP of the system carries the same.
        reg.SetDword(control + "\\Brenmoor\\Monitor", "SystemNumber", kSystemNumber);
        reg.CreateKey(control + "\\Brenmoor\\Iopx");
        // The product version setup records (the monitor's product version record; until it is
        // found the control thread looks for it on every pass).
        const std::string product = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Brenmoor\\Corvantis\\CurrentSetup";
        reg.SetString(product, "ProductName", "Corvantis");
        reg.SetDword(product, "Major", 4);
        reg.SetDword(product, "Minor", 0);
        reg.SetDword(product, "Edit", 159);
        reg.SetString(product, "StreamSz", "SP");
        reg.SetString(product, "LanguageSz", "EA");
        // The CE platform names that setup records; the monitor does not start without them.
        reg.SetString(control + "\\Brenmoor\\SCP", "CePlatformName", "Corvantis CE Platform");
        reg.SetString(control + "\\Brenmoor\\SCP", "CePlatformInitModule16", "VlxCeP16.bin");
        // Automatic CE synchronisation on: the IOPs synchronise the CE that did not boot into
        // the running one, which forms the lockstep pair (with the real transport, through the
        // running CE's memory copy and knothole).
        reg.SetDword(control + "\\Brenmoor\\SCP", "Ce1AutoSynch", 1);
        reg.SetDword(control + "\\Brenmoor\\SCP", "Ce2AutoSynch", 1);
        // The configuration tree a booting CE's BIOS asks for (INT 99h); its bytes are the CE's.
        std::vector<std::uint8_t> tree(256);
        for (std::size_t i = 0; i < tree.size(); ++i) tree[i] = static_cast<std::uint8_t>(0xA0 + i);
        reg.SetBinary(control + "\\Brenmoor\\Monitor", "ConfigurationArcTree", tree);
        VsmWriteProviderKey(reg);
        WriteFaultHandlerValues(reg, control);
    }
    // The product's drivers of the element, whether this build has them or not: a machine loads
    // those it has and the timeline names the others.
    struct Service {
        const char* name;
        const char* group;
        ULONG start;
        ULONG tag;
    };
    static constexpr Service kIopServices[] = {
        {"VlxMon", "Vlx Monitor", 1, 1},    {"VlxZicx", "Vlx Transport", 1, 1}, {"VlxEtx", "Vlx Transport", 1, 2},
        {"VlxDgs", "Vlx Transport", 1, 3},  {"VlxDsl", "Vlx Provider", 1, 1},   {"VlxEvtP", "Vlx Provider", 1, 2},
        {"VlxScsiP", "Vlx Provider", 1, 3}, {"VlxIopDm", "Vlx Provider", 1, 4}, {"VlxEthP", "Vlx Provider", 1, 5},
        {"VlxVnP", "Vlx Provider", 1, 6},   {"VlxKmP", "Vlx Provider", 1, 7},   {"VlxVidP", "Vlx Provider", 1, 8},
        // Stand-ins for the disk and keyboard providers' boot drivers until those providers exist.
        {bootdrv::kDiskServiceName, "Vlx Provider", 1, 9}, {bootdrv::kKeyboardServiceName, "Vlx Provider", 1, 10},
        // The DSL's part as a monitor client, until the DSL exists: where the DSL loads.
        {dslseam::kServiceName, "Vlx Provider", 1, 1},
        // The client that answers the CE model's data workload, until the CE side's clients exist.
        {dataclient::kServiceName, "Vlx Provider", 1, 11},
        // The guest workload's provider, until the disk path exists.
        {workload::kResponderServiceName, "Vlx Provider", 1, 12},
    };
    static constexpr Service kCeServices[] = {
        {"VlxCeBf", "Boot Bus Extender", 0, 1},   {"VlxCep32", "Boot Bus Extender", 0, 2},
        {"VlxCex", "System Bus Extender", 0, 1},  {"VlxMini", "SCSI miniport", 0, 1},
        {"VlxScsiR", "SCSI miniport", 0, 2},
        // The video redirector's stand-in until the console redirectors exist.
        {videoseam::kServiceName, "Video", 1, 1},
        // The guest workload's client, until the disk path exists: loaded after the transport.
        {workload::kRedirectorServiceName, "Extended base", 1, 1},
    };
    const std::string services = kServices;
    for (const Service& s : element.isIop ? std::span<const Service>(kIopServices) : std::span<const Service>(kCeServices)) {
        const std::string key = services + "\\" + s.name;
        reg.SetDword(key, "Type", 1);
        reg.SetDword(key, "Start", s.start);
        reg.SetDword(key, "ErrorControl", 1);
        reg.SetString(key, "Group", s.group);
        reg.SetDword(key, "Tag", s.tag);
        reg.SetExpandString(key, "ImagePath", std::string("System32\\drivers\\") + s.name + ".sys");
    }
    if (element.isIop) {
        // The Ethernet transports' bindings: the link transport on the IOP link, the datagram
        // service on both adapters.
        reg.SetMultiString(services + "\\VlxEtx\\Linkage", "Bind", {"\\Device\\IopLink"});
        reg.SetMultiString(services + "\\VlxDgs\\Linkage", "Bind", {"\\Device\\IopLink", "\\Device\\Lan"});
        if (!sim::net::WriteNicsFile(folder / "nics.txt", DefaultNics(static_cast<int>(element.iopId) - 16), error)) {
            return false;
        }
    }
    // The CE's ZIC card (PCI vendor 0x7A5C, device 3) is the CE transport's device: its
    // operating system's Plug and Play manager finds its function driver here.
    if (!element.isIop) {
        reg.SetString("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_7A5C&DEV_0003", "Service", "VlxCex");
        // The transport's video child is the video redirector's device.
        reg.SetString(std::string("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\") + videoseam::kVideoChildId, "Service",
                      videoseam::kServiceName);
        // The PCI bus filter hides the CE's own devices that the IOPs redirect.
        reg.SetMultiString("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\Root\\PCI", "UpperFilters", {"VlxCeBf"});
    }
    reg.SetString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "SystemRoot", "C:\\Windows");
    // Written as the machines write theirs, without waiting for the disk: the other files of a
    // new system are not flushed either, and four flushes took most of the time a system took
    // to make.
    reg.SetSyncToDisk(false);
    if (reg.SaveFile(folder / "registry.reg") < 0) {
        error = "cannot write " + (folder / "registry.reg").string();
        return false;
    }
    if (element.isIop && !WriteIopFiles(folder, error)) return false;
    // The CE's firmware model, every setting at its default but what the CEs run.
    if (!element.isIop) {
        cemodel::Settings settings;
        settings.scriptedTransport = ces == CeTransport::Scripted;
        // A CE that runs its own operating system does so in single-processor lockstep, which
        // runs it on processor 0 alone.
        if (ces == CeTransport::Real) {
            settings.mode = 1;
            settings.processorCount = 1;
        }
        std::ofstream model(folder / cemodel::kSettingsFile);
        model << cemodel::FileText(settings);
        if (!model) {
            error = "cannot write " + (folder / cemodel::kSettingsFile).string();
            return false;
        }
    }
    return true;
}

bool ParseElementName(const std::string& name, bool& isIop, int& number) {
    std::string prefix;
    if (name.rfind("IOP", 0) == 0) {
        isIop = true;
        prefix = "IOP";
    } else if (name.rfind("CE", 0) == 0) {
        isIop = false;
        prefix = "CE";
    } else {
        return false;
    }
    const std::string digits = name.substr(prefix.size());
    if (digits.size() != 1 || digits[0] < '1' || digits[0] > '3') return false;
    number = digits[0] - '0';
    return true;
}

constexpr ElementPlan kDefault[] = {
    {"IOP1", true, 17},
    {"IOP2", true, 18},
    {"CE1", false, 0},
    {"CE2", false, 0},
};

}  // namespace

bool MakeDefaultSystem(const fs::path& dir, std::string& error, CeTransport ces) {
    for (const ElementPlan& element : kDefault) {
        if (!WriteMachine(dir, element, 2, ces, error)) return false;
    }
    return true;
}

std::vector<MachineEntry> DefaultSystemEntries(const fs::path& dir) {
    std::vector<MachineEntry> entries;
    for (const ElementPlan& element : kDefault) {
        entries.push_back({element.name, dir / element.name, element.isIop});
        if (element.isIop) entries.back().nics = DefaultNics(static_cast<int>(element.iopId) - 16);
    }
    return entries;
}

std::vector<std::string> LinkNames(const std::vector<MachineEntry>& machines) {
    std::vector<std::string> names;
    for (const MachineEntry& ce : machines) {
        if (ce.isIop) continue;
        for (const MachineEntry& iop : machines) {
            if (iop.isIop) names.push_back(platform::zic::Fabric::CableName(ce.name[2] - '0', iop.name[3] - '0'));
        }
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> segments;
    std::vector<std::string> cables;
    for (const MachineEntry& m : machines) {
        for (const sim::net::NicConfig& nic : m.nics) {
            if (std::find(segments.begin(), segments.end(), nic.segment) == segments.end()) segments.push_back(nic.segment);
            cables.push_back(m.name + "-" + nic.segment);
        }
    }
    std::sort(segments.begin(), segments.end());
    std::sort(cables.begin(), cables.end());
    names.insert(names.end(), segments.begin(), segments.end());
    names.insert(names.end(), cables.begin(), cables.end());
    return names;
}

std::vector<std::pair<std::string, std::vector<std::string>>> Segments(const std::vector<MachineEntry>& machines) {
    std::map<std::string, std::vector<std::string>> bySegment;
    for (const MachineEntry& m : machines) {
        for (const sim::net::NicConfig& nic : m.nics) bySegment[nic.segment].push_back(m.name + " " + nic.name);
    }
    return {bySegment.begin(), bySegment.end()};
}

bool ReadSystem(const fs::path& dir, std::vector<MachineEntry>& machines, std::string& error) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        error = dir.string() + " is not a folder";
        return false;
    }
    std::vector<std::pair<std::pair<int, int>, MachineEntry>> found;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (!entry.is_directory()) continue;
        const std::string name = entry.path().filename().string();
        bool isIop = false;
        int number = 0;
        if (!ParseElementName(name, isIop, number)) continue;
        const fs::path registryFile = entry.path() / "registry.reg";
        if (!fs::exists(registryFile)) {
            error = registryFile.string() + ": no such file";
            return false;
        }
        platform::Registry reg;
        if (auto bad = reg.LoadFile(registryFile)) {
            error = registryFile.string() + ": " + bad->ToString();
            return false;
        }
        MachineEntry machine{name, entry.path(), isIop, {}};
        const fs::path nicsFile = entry.path() / "nics.txt";
        if (fs::exists(nicsFile) && !sim::net::ReadNicsFile(nicsFile, machine.nics, error)) return false;
        found.push_back({{isIop ? 0 : 1, number}, std::move(machine)});
    }
    if (ec) {
        error = "cannot read " + dir.string() + ": " + ec.message();
        return false;
    }
    if (found.empty()) {
        error = dir.string() + " holds no machine folders (IOP1-IOP3, CE1-CE3)";
        return false;
    }
    // A segment's name says a segment, never a machine: link actions name either.
    for (const auto& f : found) {
        for (std::size_t i = 0; i < f.second.nics.size(); ++i) {
            const std::string& segment = f.second.nics[i].segment;
            bool isMachine = false;
            for (const auto& g : found) isMachine = isMachine || g.second.name == segment;
            if (isMachine) {
                error = (f.second.folder / "nics.txt").string() + ": adapter " + f.second.nics[i].name + ": segment " +
                        segment + " has a machine's name";
                return false;
            }
        }
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    machines.clear();
    for (auto& f : found) machines.push_back(std::move(f.second));
    return true;
}

std::vector<sim::DriverSpec> DriversToLoad(const fs::path& registryFile, std::vector<std::string>& missing) {
    std::vector<sim::DriverSpec> result;
    platform::Registry reg;
    if (reg.LoadFile(registryFile)) return result;
    std::vector<std::string> groups;
    if (auto list = reg.GetMultiString(std::string(kControl) + "\\ServiceGroupOrder", "List")) groups = *list;
    auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    // Group names match without regard to case, as service names do.
    auto groupRank = [&](const std::string& group) {
        for (std::size_t i = 0; i < groups.size(); ++i) {
            if (lower(groups[i]) == lower(group)) return static_cast<int>(i);
        }
        return static_cast<int>(groups.size());
    };
    platform::KeyRef services;
    if (reg.OpenKey(nullptr, u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services", &services) < 0) return result;
    struct Candidate {
        int rank;
        ULONG tag;
        std::string name;
    };
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < services->SubkeyCount(); ++i) {
        const std::string name = platform::ToUtf8(services->SubkeyAt(i)->Name());
        const std::string path = std::string(kServices) + "\\" + name;
        const auto start = reg.GetDword(path, "Start");
        if (!start || *start > 1) continue;  // only boot and system drivers load with the machine
        const std::string group = reg.GetString(path, "Group").value_or("");
        candidates.push_back({groupRank(group), reg.GetDword(path, "Tag").value_or(0xFFFFFFFF), name});
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.rank != b.rank ? a.rank < b.rank : a.tag < b.tag;
    });
    for (const Candidate& c : candidates) {
        const auto& catalogue = DriverCatalogue();
        auto it = std::find_if(catalogue.begin(), catalogue.end(), [&](const sim::DriverSpec& d) { return d.name == c.name; });
        if (it == catalogue.end()) {
            missing.push_back(c.name);
        } else {
            result.push_back(*it);
        }
    }
    return result;
}

std::function<void(sim::Machine&)> CeOperatingSystemStart(std::vector<sim::DriverSpec> drivers,
                                                          std::vector<sim::DriverSpec> services) {
    return [drivers = std::move(drivers), services = std::move(services)](sim::Machine& ce) {
        ce.LoadDriversNow(drivers);
        // The Plug and Play manager starts the devices: the card's function driver, VlxCex, whose
        // start request runs the start-up handshake and completes once it is done.
        platform::pnp::PnpStartDevices(ce, ce.registry());
        ce.LoadDriversNow(services);
    };
}

std::function<void(sim::Machine&)> CeJoiningOperatingSystemStart(std::vector<sim::DriverSpec> drivers,
                                                                 std::vector<sim::DriverSpec> services) {
    return [drivers = std::move(drivers), services = std::move(services)](sim::Machine& ce) {
        // The running CE's software state comes into these at the restart area: nothing of the
        // drivers runs here.
        ce.SetSkipDriverEntries(true);
        ce.LoadDriversNow(drivers);
        ce.LoadDriversNow(services);
        ce.SetSkipDriverEntries(false);
        // The device tree too: this CE's stacks, made of its own device objects, get the requests
        // the running CE's get.
        platform::pnp::PnpPrepareJoin(ce, ce.registry());
    };
}

void CableSystem(platform::zic::Fabric& fabric, sim::World& world, const std::vector<MachineEntry>& machines) {
    constexpr ULONG kZicBusLevel = 5;
    constexpr ULONG kZicVector = 0x30 + kZicBusLevel;  // the HAL's vector for a bus level
    for (const MachineEntry& e : machines) {
        sim::Machine* m = world.FindMachine(e.name);
        const std::string prefix = e.isIop ? "IOP" : "CE";
        if (m == nullptr || e.name.size() <= prefix.size()) continue;
        const int number = e.name[prefix.size()] - '0';
        if (number < 1 || number > 3) continue;
        if (e.isIop) fabric.AddIopCard(*m, number, kZicVector);
        else fabric.AddCeCard(*m, number, kZicVector);
        // A machine that powers off, on its own or at the end of a shutdown, takes its card's
        // power with it; powering it on again gives the power back (ApplyToCard). A CE that stops
        // on a bug check resets its card, as the CE's transport resets the CE on a fatal error:
        // the IOPs' cards see the peer reset and its links go down.
        const bool ce = !e.isIop;
        m->SetStopHook([&fabric, m, ce](sim::StopCause cause) {
            platform::zic::Card* card = fabric.Find(*m);
            if (card == nullptr) return;
            if (cause == sim::StopCause::PowerOff || cause == sim::StopCause::Shutdown) {
                fabric.PowerLoss(*card);
            } else if (ce && (cause == sim::StopCause::BugCheck || cause == sim::StopCause::OperatorCrash)) {
                fabric.HostReset(*card);
            }
        });
    }
}

void NetworkSystem(sim::net::Network& network, sim::World& world, const std::vector<MachineEntry>& machines) {
    for (const MachineEntry& e : machines) {
        sim::Machine* m = world.FindMachine(e.name);
        if (m == nullptr) continue;
        for (const sim::net::NicConfig& nic : e.nics) network.AddNic(*m, nic);
    }
}

}  // namespace vlxsim
