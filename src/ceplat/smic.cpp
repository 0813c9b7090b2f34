// The management controller's interrupt enables off over the SMIC system interface: two
// read-modify-writes (the BMC global enables, and the byte of commands 0x1D/0x1C), each a request
// and its response through the interface's handshake, every wait bounded.
#include <array>

#include "include/status.h"
#include "platform/hal/pci.h"
#include "platform/nt/dbg.h"
#include "src/ceplat/ceplat_state.h"

namespace {

constexpr UCHAR kRxDataReady = 0x80, kTxDataReady = 0x40, kBusy = 0x01;
constexpr UCHAR kWriteStart = 0x41, kWriteNext = 0x42, kWriteEnd = 0x43, kReadStart = 0x44, kReadNext = 0x45, kReadEnd = 0x46;
constexpr UCHAR kWroteStart = 0xC1, kWroteNext = 0xC2, kWroteEnd = 0xC3, kReadingStart = 0xC4, kReadingNext = 0xC5,
                kReadingEnd = 0xC6, kReady = 0xC0;
constexpr UCHAR kNetFnAppRequest = 0x18, kNetFnAppResponse = 0x1C;
constexpr ULONG kStatusPolls = 50000;    // polls of one handshake step's status
constexpr ULONG kResponsePolls = 50000;  // polls for a response
constexpr ULONG kRetries = 6;            // further tries of a request the interface does not accept
constexpr std::size_t kResponseBytes = 8;

struct Smic {
    PUCHAR data, control, flags;
};
Smic Ports() {
    const ULONG base = CepS().SmicDataPort;
    return {reinterpret_cast<PUCHAR>(ULONG_PTR{base}), reinterpret_cast<PUCHAR>(ULONG_PTR{base + 1}),
            reinterpret_cast<PUCHAR>(ULONG_PTR{base + 2})};
}

bool WaitFlags(const Smic& p, UCHAR mask, UCHAR want, ULONG polls) {
    for (ULONG i = 0; i < polls; ++i) {
        if ((READ_PORT_UCHAR(p.flags) & mask) == want) return true;
    }
    return false;
}

enum class StepResult { Done, NotReady, Failed };

// One handshake step: with the interface idle (and ready for the byte when writing), the control
// code and data byte, then the busy flag; once the controller clears it, its status must be one
// of the two expected (the second 0: only the first).
StepResult HandshakeStep(const Smic& p, UCHAR control, const UCHAR* out, UCHAR expect, UCHAR orExpect, UCHAR* status) {
    const UCHAR readyMask = static_cast<UCHAR>(kBusy | (out != nullptr ? kTxDataReady : kRxDataReady));
    const UCHAR readyWant = static_cast<UCHAR>(out != nullptr ? kTxDataReady : kRxDataReady);
    if (!WaitFlags(p, readyMask, readyWant, kStatusPolls)) return StepResult::NotReady;
    WRITE_PORT_UCHAR(p.control, control);
    if (out != nullptr) WRITE_PORT_UCHAR(p.data, *out);
    WRITE_PORT_UCHAR(p.flags, kBusy);
    if (!WaitFlags(p, kBusy, 0, kStatusPolls)) {
        DbgPrint("VlxPlatform32: SMIC control 0x%02X: the controller stays busy\n", control);
        DbgBreakPoint();
        return StepResult::Failed;
    }
    *status = READ_PORT_UCHAR(p.control);
    if (*status != expect && (orExpect == 0 || *status != orExpect)) {
        DbgPrint("VlxPlatform32: SMIC control 0x%02X answered status 0x%02X\n", control, *status);
        DbgBreakPoint();
        return StepResult::Failed;
    }
    return StepResult::Done;
}

// The request's bytes through the write steps: NotReady when the interface does not take its
// first byte.
StepResult WriteRequest(const Smic& p, const UCHAR* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const bool first = i == 0, last = i + 1 == count;
        const UCHAR control = first ? kWriteStart : last ? kWriteEnd : kWriteNext;
        const UCHAR expect = first ? kWroteStart : last ? kWroteEnd : kWroteNext;
        UCHAR status = 0;
        const StepResult r = HandshakeStep(p, control, &bytes[i], expect, 0, &status);
        if (r == StepResult::NotReady && !first) return StepResult::Failed;
        if (r != StepResult::Done) return r;
    }
    return StepResult::Done;
}

// One request and its response: true with the response's bytes (at most the buffer's) and
// count; false when it was not accepted, timed out, failed a step or did not fit.
bool Exchange(const UCHAR* request, std::size_t requestBytes, std::array<UCHAR, kResponseBytes>& response, std::size_t& count) {
    const Smic p = Ports();
    StepResult written = StepResult::NotReady;
    for (ULONG attempt = 0; attempt <= kRetries && written == StepResult::NotReady; ++attempt) {
        written = WriteRequest(p, request, requestBytes);
    }
    if (written != StepResult::Done) return false;
    if (!WaitFlags(p, kRxDataReady, kRxDataReady, kResponsePolls)) return false;
    count = 0;
    UCHAR status = 0;
    if (HandshakeStep(p, kReadStart, nullptr, kReadingStart, kReadingEnd, &status) != StepResult::Done) return false;
    response[count++] = READ_PORT_UCHAR(p.data);
    while (status != kReadingEnd) {
        // A response longer than the buffer is a failed exchange; nothing past it is read.
        if (count == response.size()) return false;
        if (HandshakeStep(p, kReadNext, nullptr, kReadingNext, kReadingEnd, &status) != StepResult::Done) return false;
        response[count++] = READ_PORT_UCHAR(p.data);
    }
    // The read's end: the interface back to ready.
    WRITE_PORT_UCHAR(p.control, kReadEnd);
    WRITE_PORT_UCHAR(p.flags, kBusy);
    if (!WaitFlags(p, kBusy, 0, kStatusPolls) || READ_PORT_UCHAR(p.control) != kReady) {
        DbgPrint("VlxPlatform32: SMIC read end not acknowledged\n");
        DbgBreakPoint();
        return false;
    }
    return true;
}

// A read-modify-write: the read command's one data byte, `clear` cleared, through the write
// command. 0, or the failure before the write or after it.
NTSTATUS ReadModifyWrite(UCHAR readCommand, UCHAR writeCommand, UCHAR clear) {
    std::array<UCHAR, kResponseBytes> response{};
    std::size_t count = 0;
    const UCHAR read[] = {kNetFnAppRequest, readCommand};
    if (!Exchange(read, sizeof read, response, count) || count != 4 || response[2] != 0 ||
        (response[0] & 0xFC) != kNetFnAppResponse) {
        return STATUS_VLX_DIAG_NOT_AVAILABLE;
    }
    const UCHAR write[] = {kNetFnAppRequest, writeCommand, static_cast<UCHAR>(response[3] & ~clear)};
    if (!Exchange(write, sizeof write, response, count) || count < 3 || response[2] != 0) return STATUS_VLX_IO_FAILURE;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CepSetupManagementController() {
    const NTSTATUS enables = ReadModifyWrite(0x2F, 0x2E, 0xE3);
    const NTSTATUS other = ReadModifyWrite(0x1D, 0x1C, 0x80);
    if (enables == STATUS_SUCCESS || other == STATUS_SUCCESS) return STATUS_SUCCESS;
    if (enables == STATUS_VLX_DIAG_NOT_AVAILABLE && other == STATUS_VLX_DIAG_NOT_AVAILABLE) return STATUS_VLX_DIAG_NOT_AVAILABLE;
    return STATUS_VLX_IO_FAILURE;
}
