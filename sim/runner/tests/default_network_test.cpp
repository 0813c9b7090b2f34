// The default system's Ethernet as the transports will find it: the Bind values of their
// registries name adapters that open on each IOP, the adapters are the ones described, and a
// Bind that names an adapter the machine lacks fails its open as NDIS does.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/ndis/tests/test_protocol.h"
#include "platform/registry/registry.h"
#include "sim/runner/system_folder.h"

namespace {

using namespace ndistest;

// The test saves a default system to disk, spoils one Bind name of IOP2, starts only the IOPs and
// attaches them to the simulated network. A test protocol on each IOP then opens every adapter its
// Bind values name and puts one record per open in a map. The checks read that map afterwards, so
// they depend on the order in which the opens were recorded.
class DefaultNetwork : public NetFixture {};

constexpr const char* kServices = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services";

TEST_F(DefaultNetwork, TheBindValuesOpenTheDescribedAdapters) {
    const auto system = dir() / "sys";
    std::string error;
    ASSERT_TRUE(vlxsim::MakeDefaultSystem(system, error, vlxsim::CeTransport::Scripted)) << error;
    // IOP2's datagram service is bound to an adapter it does not have.
    platform::Registry reg;
    ASSERT_FALSE(reg.LoadFile(system / "IOP2" / "registry.reg").has_value());
    // IopLink stays first, so IOP2 still yields three records and only its last open is expected
    // to fail.
    reg.SetMultiString(std::string(kServices) + "\\VlxDgs\\Linkage", "Bind", {"\\Device\\IopLink", "\\Device\\Lan2"});
    ASSERT_EQ(reg.SaveFile(system / "IOP2" / "registry.reg"), STATUS_SUCCESS);
    std::vector<vlxsim::MachineEntry> entries;
    ASSERT_TRUE(vlxsim::ReadSystem(system, entries, error)) << error;
    for (const auto& e : entries) {
        if (!e.isIop) continue;
        world().AddMachine(e.name, e.folder.string(), 2).PowerOn();
    }
    RunFor(sim::kNsPerMs);
    vlxsim::NetworkSystem(net_, world(), entries);

    struct Opened {
        std::string service, device;
        NDIS_STATUS status, openError;
        Bytes address;
        ULONG total = 0, frame = 0;
    };
    std::map<std::string, std::vector<Opened>> byIop;
    // Held by pointer so that a binding keeps its address when the vector grows, and declared out
    // here so that it outlives the lambda that opened it.
    std::vector<std::unique_ptr<TestBinding>> bindings;
    for (const char* iop : {"IOP1", "IOP2"}) {
        sim::Machine& m = *world().FindMachine(iop);
        On(m, [&byIop, &bindings, &m, iop] {
            NDIS_HANDLE protocol = Register(u"Test", 4);
            for (const char* service : {"VlxEtx", "VlxDgs"}) {
                const auto bind = m.registry().GetMultiString(std::string(kServices) + "\\" + service + "\\Linkage", "Bind");
                // A failed assertion leaves only this lambda; the count of three records below
                // then fails too.
                ASSERT_TRUE(bind.has_value()) << iop << " " << service;
                for (const std::string& device : *bind) {
                    bindings.push_back(std::make_unique<TestBinding>());
                    TestBinding* b = bindings.back().get();
                    Opened o{service, device, 0, 0, {}};
                    const std::u16string name = platform::FromUtf8(device);
                    o.status = Open(*b, protocol, name.c_str(), &o.openError);
                    if (o.status == NDIS_STATUS_SUCCESS) {
                        o.address.resize(6);
                        Request(*b, NdisRequestQueryInformation, OID_802_3_PERMANENT_ADDRESS, o.address.data(), 6);
                        Request(*b, NdisRequestQueryInformation, OID_GEN_MAXIMUM_TOTAL_SIZE, &o.total, 4);
                        Request(*b, NdisRequestQueryInformation, OID_GEN_MAXIMUM_FRAME_SIZE, &o.frame, 4);
                    }
                    // Failed opens are recorded as well, with an empty address and zero sizes,
                    // which keeps the positions fixed: VlxEtx at 0, VlxDgs at 1 and 2.
                    byIop[iop].push_back(o);
                }
            }
        });
    }
    std::set<Bytes> addresses;
    for (const auto& [iop, opened] : byIop) {
        ASSERT_EQ(opened.size(), 3u) << iop;
        EXPECT_EQ(opened[0].service + " " + opened[0].device, "VlxEtx \\Device\\IopLink");
        EXPECT_EQ(opened[1].service + " " + opened[1].device, "VlxDgs \\Device\\IopLink");
        for (const Opened& o : opened) {
            if (iop == "IOP2" && o.device == "\\Device\\Lan2") {
                EXPECT_EQ(o.status, NDIS_STATUS_OPEN_FAILED);
                EXPECT_EQ(o.openError, NDIS_STATUS_ADAPTER_NOT_FOUND);
                continue;
            }
            EXPECT_EQ(o.status, NDIS_STATUS_SUCCESS) << iop << " " << o.device;
            // The total size is the 1500-byte payload plus the 14-byte Ethernet header.
            EXPECT_EQ(o.total, 1514u);
            EXPECT_EQ(o.frame, 1500u);
            ASSERT_EQ(o.address.size(), 6u);
            // Bit 0 marks a group address and bit 1 a locally administered one: 0x06 masks to 0x02
            // and passes, 0x01 does not.
            EXPECT_EQ(o.address[0] & 0x03, 0x02) << "a locally administered individual address";
            // Both services open IopLink, so the five successful opens insert only three different
            // addresses.
            addresses.insert(o.address);
        }
    }
    EXPECT_EQ(byIop["IOP1"][2].device, "\\Device\\Lan");
    EXPECT_EQ(addresses.size(), 3u) << "IopLink and Lan of IOP1, IopLink of IOP2: each its own address";
    EXPECT_EQ(net_.SegmentNames(), (std::vector<std::string>{"IL12", "LAN"}));
    // IOP2 is still cabled to the LAN, since the changed Bind alters only which adapter its
    // service asks for.
    EXPECT_EQ(net_.CableNames(), (std::vector<std::string>{"IOP1-IL12", "IOP1-LAN", "IOP2-IL12", "IOP2-LAN"}));
}

}  // namespace
