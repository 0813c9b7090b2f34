// The management controller behind the SMIC interface, driven through its ports as a host would:
// the answers to each kind of request, the handshake's error status, a request ending an exchange
// under way, and an absent or busy controller.
#include <gtest/gtest.h>

#include <vector>

#include "platform/chipset/bmc.h"
#include "platform/hal/pci.h"
#include "tests/support/world_fixture.h"

namespace {

namespace chipset = platform::chipset;
namespace pci = platform::pci;

constexpr ULONG kData = chipset::kSmicDataPort, kControl = kData + 1, kFlags = kData + 2;

class Bmc : public vlxtest::WorldFixture {
protected:
    void SetUp() override {
        machine_ = &AddMachine("CE1");
        // The controller gets a callback, not a copy, so a test can change settings_ after the
        // install and have later accesses follow it.
        chipset::InstallBmc(*machine_, [this] { return settings_; });
    }
    // One handshake step: the status the controller answers.
    UCHAR Step(UCHAR control, UCHAR data = 0) {
        // Control code and data go in first, because writing busy to the flags is what hands the
        // step over. Busy must be clear by the next read, so there is no polling loop.
        pci::PortWrite(*machine_, kControl, 1, control);
        pci::PortWrite(*machine_, kData, 1, data);
        pci::PortWrite(*machine_, kFlags, 1, chipset::kSmicBusy);
        EXPECT_EQ(pci::PortRead(*machine_, kFlags, 1) & chipset::kSmicBusy, 0u);
        return static_cast<UCHAR>(pci::PortRead(*machine_, kControl, 1));
    }
    // {0x18, 0x2E, 0x0C} goes out as start, next, end, and a two-byte request as start, end. First
    // is tested before last, so a request needs at least two bytes to be ended.
    void Write(const std::vector<UCHAR>& request) {
        for (std::size_t i = 0; i < request.size(); ++i) {
            const bool first = i == 0, last = i + 1 == request.size();
            EXPECT_EQ(Step(first ? chipset::kSmicWriteStart : last ? chipset::kSmicWriteEnd : chipset::kSmicWriteNext, request[i]),
                      first ? chipset::kSmicWroteStart : last ? chipset::kSmicWroteEnd : chipset::kSmicWroteNext);
        }
    }
    // The start step already delivers the first byte, and each next step one more, the last of
    // them under the reading-end status. The closing read-end step must bring the controller back
    // to ready.
    std::vector<UCHAR> Read() {
        std::vector<UCHAR> out;
        UCHAR status = Step(chipset::kSmicReadStart);
        out.push_back(static_cast<UCHAR>(pci::PortRead(*machine_, kData, 1)));
        // The size bound stops the loop if the controller never reports the end.
        while (status != chipset::kSmicReadingEnd && out.size() < chipset::kBmcMessageBytes + 1) {
            status = Step(chipset::kSmicReadNext);
            EXPECT_TRUE(status == chipset::kSmicReadingNext || status == chipset::kSmicReadingEnd) << int{status};
            out.push_back(static_cast<UCHAR>(pci::PortRead(*machine_, kData, 1)));
        }
        EXPECT_EQ(Step(chipset::kSmicReadEnd), chipset::kSmicReady);
        return out;
    }
    // The receive-ready flag must be up once the request has ended, before the first read step.
    std::vector<UCHAR> Transact(const std::vector<UCHAR>& request) {
        Write(request);
        EXPECT_NE(pci::PortRead(*machine_, kFlags, 1) & chipset::kSmicRxDataReady, 0u);
        return Read();
    }
    // Reads the controller's state directly, without a handshake step that could change it.
    chipset::BmcView View() {
        chipset::BmcView v;
        EXPECT_TRUE(chipset::ReadBmc(*machine_, v));
        return v;
    }

    sim::Machine* machine_ = nullptr;
    chipset::BmcSettings settings_;
};

// The cases share one controller and their order matters: the second stores 0x0C, which the third
// reads back, and the fifth stores the 0x05 that the sixth reads.
TEST_F(Bmc, EachRequestGetsItsAnswer) {
    // A response opens with the request's first byte plus 4 (the network function sits above two
    // LUN bits, so 0x18 gives 0x1C and 0x1B gives 0x1F), then the command, the completion code and
    // any data.
    struct Case {
        std::vector<UCHAR> request;
        std::vector<UCHAR> response;
    } const cases[] = {
        {{0x18, 0x2F}, {0x1C, 0x2F, 0x00, chipset::kBmcEnablesAtPowerOn}},
        {{0x18, 0x2E, 0x0C}, {0x1C, 0x2E, 0x00}},
        {{0x18, 0x2F}, {0x1C, 0x2F, 0x00, 0x0C}},
        {{0x18, 0x1D}, {0x1C, 0x1D, 0x00, chipset::kBmcByte1DAtPowerOn}},
        {{0x18, 0x1C, 0x05}, {0x1C, 0x1C, 0x00}},
        {{0x1B, 0x1D}, {0x1F, 0x1D, 0x00, 0x05}},  // the LUN bits come back as they went
        {{0x18, 0x2E}, {0x1C, 0x2E, 0xC7}},        // a write without its byte
        {{0x18, 0x1C, 1, 2}, {0x1C, 0x1C, 0xC7}},
        {{0x18, 0x01}, {0x1C, 0x01, 0xC1}},        // a command it does not know
        {{0x28, 0x2F}, {0x2C, 0x2F, 0xC1}},        // another network function
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.request));
        EXPECT_EQ(Transact(c.request), c.response);
    }
    // The refused writes, one a byte short and one a byte long, must have left the stored values
    // as they were.
    EXPECT_EQ(View().enables, 0x0C);
    EXPECT_EQ(View().byte1D, 0x05);
    const auto& lines = machine_->DebugLines();
    // An assertion, because the lines are indexed next. The first exchange logs its request, then
    // its answer.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[0].find("bmc rx netfn=0x18 cmd=0x2F data=-"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("bmc tx netfn=0x1C cmd=0x2F cc=0x00 data=0x0F"), std::string::npos) << lines[1];
}

TEST_F(Bmc, OutOfOrderStepsAnswerAnErrorAndANewRequestStartsAfresh) {
    EXPECT_EQ(Step(chipset::kSmicWriteNext, 0x18), chipset::kSmicError);  // no request started
    EXPECT_EQ(Step(chipset::kSmicReadStart), chipset::kSmicError);         // nothing to read
    Write({0x18, 0x2F});
    // Takes only the first step of the read, leaving the response unfinished for the next request
    // to cut off.
    EXPECT_EQ(Step(chipset::kSmicReadStart), chipset::kSmicReadingStart);
    // A request in the middle of a read ends it.
    EXPECT_EQ(Transact({0x18, 0x1D}), (std::vector<UCHAR>{0x1C, 0x1D, 0x00, chipset::kBmcByte1DAtPowerOn}));
    // A request longer than the controller takes ends in an error.
    std::vector<UCHAR> longRequest(chipset::kBmcMessageBytes + 1, 0);
    EXPECT_EQ(Step(chipset::kSmicWriteStart, 0x18), chipset::kSmicWroteStart);
    UCHAR status = 0;
    // With the start byte this sends one byte more than kBmcMessageBytes. Only the final status is
    // kept, so the check is on the byte that goes over.
    for (std::size_t i = 1; i < longRequest.size(); ++i) status = Step(chipset::kSmicWriteNext, 0);
    EXPECT_EQ(status, chipset::kSmicError);
    EXPECT_EQ(Step(0x99), chipset::kSmicError);
}

TEST_F(Bmc, AnAbsentControllerReadsAllOnesAndABusyOneNeverTakesAStep) {
    settings_.present = false;
    for (ULONG port : {kData, kControl, kFlags}) EXPECT_EQ(pci::PortRead(*machine_, port, 1), 0xFFu);
    settings_.present = true;
    settings_.fault = chipset::BmcFault::Busy;
    // The ports are written by hand because Step expects busy to clear, and here it must stay set.
    pci::PortWrite(*machine_, kControl, 1, chipset::kSmicWriteStart);
    pci::PortWrite(*machine_, kData, 1, 0x18);
    pci::PortWrite(*machine_, kFlags, 1, chipset::kSmicBusy);
    EXPECT_EQ(pci::PortRead(*machine_, kFlags, 1), chipset::kSmicBusy);
    // Still ready rather than wrote-start, so the step was not taken; the empty log below agrees.
    EXPECT_EQ(pci::PortRead(*machine_, kControl, 1), chipset::kSmicReady);
    EXPECT_TRUE(machine_->DebugLines().empty());
    // Moved, it answers at its new ports only.
    settings_.fault = chipset::BmcFault::None;
    // The data port goes to 0xE801, which puts control at 0xE802 and flags at 0xE803. The old
    // flags port then reads all ones, as with nothing there.
    chipset::MoveBmc(*machine_, 0xE801);
    EXPECT_EQ(pci::PortRead(*machine_, kFlags, 1), 0xFFu);
    EXPECT_EQ(pci::PortRead(*machine_, 0xE803, 1), chipset::kSmicTxDataReady);
}

}  // namespace
