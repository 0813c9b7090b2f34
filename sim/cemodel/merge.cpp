// A running CE's transport taking a second IOP into use: the merging IOP's link requests
// (undo, prepare, activate) and then the joining IOP's credit block. Each CE answers each of them
// through the port it came by with a CeModuleStatus whose result is the setting's (0 accepted).
// An activation that was accepted and a credit block accepted after it put the joining IOP into
// the CE's set of active IOPs with the credits of its block: from then on the CE's traffic goes
// to it as well. An undo takes it out again.
#include <string>
#include <vector>

#include "include/ce_control.h"
#include "include/ce_firmware.h"
#include "include/ids.h"
#include "include/wire.h"
#include "sim/cemodel/firmware.h"

namespace cemodel {

namespace {

constexpr ULONG kRequestUndo = 1;
constexpr ULONG kRequestPrepare = 2;
constexpr ULONG kRequestActivate = 4;
constexpr std::size_t kLinkRequestBytes = 28;
constexpr ULONG kZeroSumBase = 0x12669999;
// The credit block: 18 words from word 3, per class {three capacities, three credits}.
constexpr std::size_t kCreditBlockWord = 3;
constexpr std::size_t kCreditClassWords = 6;

ULONG Word(const std::uint8_t* body, std::size_t index) { return wire::LoadU32(body + 4 * index); }

}  // namespace

void Firmware::AnswerLink(int port, ULONG result) {
    std::vector<std::uint8_t> answer(CE_MODULE_STATUS_SIZE, 0);
    wire::StoreU32(answer.data() + CE_MODULE_STATUS_RESULT, result);
    Send(port, CE_CONTROL_STATUS, std::move(answer), true, CLIENT_ID_CE_TRANSPORT);
}

void Firmware::LinkRequest(int port, const std::uint8_t* body, std::size_t length) {
    // The request is 28 bytes whatever its code's table size says: Receive has checked the
    // envelope's checksum over words 0-3; words 4-6 carry a zero sum of their own.
    if (length < kLinkRequestBytes) {
        Refuse(port, CE_CONTROL_LINK_REQUEST,
               "short: " + std::to_string(length) + " of " + std::to_string(kLinkRequestBytes) + " bytes");
        return;
    }
    if (Word(body, 2) != 2 || Word(body, 3) != 1) {
        Refuse(port, CE_CONTROL_LINK_REQUEST, "words 2-3 are not 2, 1");
        return;
    }
    if (kZeroSumBase + Word(body, 4) + Word(body, 5) + Word(body, 6) != 0) {
        Refuse(port, CE_CONTROL_LINK_REQUEST, "bad checksum over words 4-6");
        return;
    }
    const ULONG iop = Word(body, 4);
    const ULONG request = Word(body, 5);
    if (iop != 1 && iop != 2) {
        Refuse(port, CE_CONTROL_LINK_REQUEST, "IOP number " + std::to_string(iop));
        return;
    }
    if (request != kRequestUndo && request != kRequestPrepare && request != kRequestActivate) {
        Refuse(port, CE_CONTROL_LINK_REQUEST, "request " + std::to_string(request));
        return;
    }
    if (phase_ != Phase::Running) {
        Refuse(port, CE_CONTROL_LINK_REQUEST, "the CE does not run");
        return;
    }
    const ULONG result = settings_.linkRequestResult;
    const ULONG bit = 1u << (iop - 1);
    // A port that a removal disabled carries again: Ready before the transfer, Active after it.
    if (result == 0 && request == kRequestPrepare) host_.EnablePort(static_cast<int>(iop), false);
    if (result == 0 && request == kRequestActivate) {
        linksActivated_ |= bit;
        host_.EnablePort(static_cast<int>(iop), true);
    }
    if (result == 0 && request == kRequestUndo) {
        linksActivated_ &= ~bit;
        // The IOP that asks for the undo stays: the set never empties this way.
        if ((iopSet_ & bit) != 0 && iopSet_ != bit) {
            iopSet_ &= ~bit;
            traffic_.ClearCredits(static_cast<int>(iop));
            host_.Note("ZIC firmware: IOP" + std::to_string(iop) + " leaves its IOP set by an undo (now " +
                       std::to_string(iopSet_) + ")");
        }
    }
    AnswerLink(port, result);
}

void Firmware::LinkData(int port, const std::uint8_t* body) {
    // Receive has checked the 84 bytes and their checksum.
    const ULONG iop = Word(body, 2);
    if (iop != 1 && iop != 2) {
        Refuse(port, CE_CONTROL_LINK_DATA, "IOP number " + std::to_string(iop));
        return;
    }
    if (phase_ != Phase::Running) {
        Refuse(port, CE_CONTROL_LINK_DATA, "the CE does not run");
        return;
    }
    const ULONG bit = 1u << (iop - 1);
    if ((iopSet_ & bit) != 0) {
        Refuse(port, CE_CONTROL_LINK_DATA, "IOP" + std::to_string(iop) + " is in the IOP set already");
        return;
    }
    if ((linksActivated_ & bit) == 0) {
        Refuse(port, CE_CONTROL_LINK_DATA, "no activation of IOP" + std::to_string(iop) + "'s link");
        return;
    }
    const ULONG result = settings_.linkDataResult;
    if (result == 0) {
        linksActivated_ &= ~bit;
        iopSet_ |= bit;
        traffic_.ClearCredits(static_cast<int>(iop));
        for (int c = 0; c < kCreditClasses; ++c) {
            std::array<ULONG, kCreditSizes> credits{};
            for (int k = 0; k < kCreditSizes; ++k) {
                credits[static_cast<std::size_t>(k)] =
                    Word(body, kCreditBlockWord + static_cast<std::size_t>(c) * kCreditClassWords + 3 + static_cast<std::size_t>(k));
            }
            traffic_.AddCredits(static_cast<int>(iop), c, credits);
        }
        host_.Note("ZIC firmware: IOP" + std::to_string(iop) + " joins its IOP set with its credits (now " +
                   std::to_string(iopSet_) + ")");
    }
    AnswerLink(port, result);
}

}  // namespace cemodel
