// The SCP setting functions: read and change the settings that decide how the IOP and the CEs come
// into service. A change takes effect in the working word at once, is written under
// Brenmoor\SCP through the management service, and the settings both IOPs share are mirrored to
// the peer.
#include "include/status.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpmgmnt.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/vsm/vsm.h"
#include "src/mon/vsm/vsmfunc.h"

namespace {

constexpr ULONG kMonitorComponent = 18;
constexpr const char16_t* kScpKey = u"Brenmoor\\SCP";
// Tested against ProductFlags. In this file SCPW_ClsMode is set to 1 only when this bit is
// present.
constexpr ULONG kClsProductFlag = 0x10;

bool Has(const SmRequestHeader& h, ULONG bit) { return (h.messageFlags & bit) != 0; }

// Carries the value as a single byte, so it suits the 0 or 1 settings passed here; 300 would
// arrive as 44. A submission that fails stops the IOP with a bug check, and `line` is the
// caller's, so the bug check points at the setting being changed.
void Mirror(ULONG index, ULONG value, ULONG line) {
    ManagementRequest* r = ScpMgmt_AllocateRequest(MGMT_SETTING_MIRROR, sizeof(MgmtSettingMirrorData), nullptr);
    auto& d = *static_cast<MgmtSettingMirrorData*>(r->data);
    d.settingIndex = index;
    d.value = static_cast<UCHAR>(value);
    const NTSTATUS status = ScpMgmt_SubmitRequest(r);
    if (!NT_SUCCESS(status)) {
        VlxFh_BugCheck(kMonitorComponent, line, VSM_SRC, STATUS_VLX_MON_MANAGEMENT_SUBMIT_FAILED, static_cast<ULONG>(status));
    }
}

// Enable or Disable as the value to write; false when the request carries neither.
bool EnableOrDisable(const SmRequestHeader& h, ULONG* value) {
    // Enable is tested first, so a request carrying both flags counts as Enable. When neither is
    // present `*value` is left untouched and the caller goes on to look for Show.
    if (Has(h, SM_ACTION_ENABLE)) {
        *value = 1;
        return true;
    }
    if (Has(h, SM_ACTION_DISABLE)) {
        *value = 0;
        return true;
    }
    return false;
}

bool AnyCeActive() {
    // Relies on the CE element ids being consecutive and on the element states being ordered, so
    // that every state from ELEMENT_STATE_ACTIVE upwards counts as active.
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        if (Mon_StateOf(ce) >= ELEMENT_STATE_ACTIVE) return true;
    }
    return false;
}

// Reduces the word to one byte of 0 or 1, so any non-zero word, even one whose low byte is zero,
// reads as 1.
void ReplyFlag(IopPacketDescriptor* packet, ULONG fieldId, ULONG word) { Vsm_ReplyValue(packet, fieldId, word != 0 ? 1 : 0, 1); }

// The CE auto boot and auto synch settings: CE1's word for phyDevId 1, else CE2's.
void CeSetting(IopPacketDescriptor* packet, const SmRequestHeader& h, ScpWord ce1Word, ScpWord ce2Word,
               const char16_t* ce1Name, const char16_t* ce2Name, ULONG ce1Index, ULONG ce2Index, ULONG fieldId) {
    ULONG value = 0;
    if (EnableOrDisable(h, &value)) {
        if (h.phyDevId == ELEMENT_ID_CE1 || h.phyDevId == ELEMENT_ID_CE2) {
            const bool one = h.phyDevId == ELEMENT_ID_CE1;
            // The word, the registry value name and the mirror index must all be picked by the
            // same CE. Disabling auto boot for CE2 puts 0 in the CE2 word, in Ce2AutoBoot and in
            // the mirror for CE2. The old value is not compared, so repeating a request writes and
            // mirrors again.
            Scp().block[one ? ce1Word : ce2Word] = value;
            Vsm_WriteRegistry(kScpKey, one ? ce1Name : ce2Name, value, __LINE__);
            Mirror(one ? ce1Index : ce2Index, value, __LINE__);
        }
        Vsm_ReplySuccess(packet);
        return;
    }
    if (Has(h, SM_ACTION_SHOW)) {
        Vsm_ReplyValue(packet, fieldId, Scp().block[h.phyDevId == ELEMENT_ID_CE1 ? ce1Word : ce2Word], 1);
        return;
    }
    MonVsm_ReplyError(packet, STATUS_VLX_VSM_ACTION_NOT_SUPPORTED);
}

}  // namespace

void Vsm_IopInitInterval(IopPacketDescriptor* packet, const SmRequestHeader& h) {
    if (Has(h, SM_ACTION_SET)) {
        ULONG value = 0;
        // A Set without its value changes nothing.
        if (!Vsm_FirstWords(packet, h, 1, &value)) {
            MonVsm_ReplyError(packet, STATUS_VLX_INVALID_ARGUMENT);
            return;
        }
        // Takes the whole DWORD from the request's first block. It is not passed to Mirror, whose
        // one-byte value could not carry an interval above 255.
        Scp().block[SCPW_IopInitInterval] = value;
        Vsm_WriteRegistry(kScpKey, u"IopInitInterval", value, __LINE__);
        Vsm_ReplySuccess(packet);
        return;
    }
    if (Has(h, SM_ACTION_SHOW)) {
        Vsm_ReplyValue(packet, 180001, Scp().block[SCPW_IopInitInterval], 4);
        return;
    }
    MonVsm_ReplyError(packet, STATUS_VLX_VSM_ACTION_NOT_SUPPORTED);
}

void Vsm_IopAutoStart(IopPacketDescriptor* packet, const SmRequestHeader& h) {
    ULONG value = 0;
    if (EnableOrDisable(h, &value)) {
        // Only enabling needs the override flag; disabling goes through without it. The refusal
        // comes before the word is touched, so nothing has to be undone.
        if (value == 1 && !Has(h, SM_FLAG_SAFEGUARD_OVERRIDE)) {
            MonVsm_ReplyError(packet, STATUS_VLX_MON_SAFEGUARD_OVERRIDE_NEEDED);
            return;
        }
        ULONG& word = Scp().block[SCPW_IopAutoStart];
        // Asking for the value already in force still replies success, but writes no registry
        // value and posts no event.
        if (word != value) {
            word = value;
            Vsm_WriteRegistry(kScpKey, u"IopAutoStart", value, __LINE__);
            Scp_PostEvent(value != 0 ? STATUS_VLX_MON_IOP_AUTO_START_ENABLED : STATUS_VLX_MON_IOP_AUTO_START_DISABLED, 0, 0,
                          __LINE__);
        }
        Vsm_ReplySuccess(packet);
        return;
    }
    if (Has(h, SM_ACTION_SHOW)) {
        ReplyFlag(packet, 180002, Scp().block[SCPW_IopAutoStart]);
        return;
    }
    MonVsm_ReplyError(packet, STATUS_VLX_VSM_ACTION_NOT_SUPPORTED);
}

void Vsm_IopAutoInit(IopPacketDescriptor* packet, const SmRequestHeader& h) {
    ULONG value = 0;
    if (EnableOrDisable(h, &value)) {
        ScpState& s = Scp();
        s.block[SCPW_IopAutoInitWorking] = value;
        Vsm_WriteRegistry(kScpKey, u"IopAutoInit", value, __LINE__);
        // Copied only after the registry write has been submitted; if that submission fails the
        // IOP stops first. Show reads the working word, not this one.
        s.block[SCPW_IopAutoInit] = s.block[SCPW_IopAutoInitWorking];
        Vsm_ReplySuccess(packet);
        return;
    }
    if (Has(h, SM_ACTION_SHOW)) {
        ReplyFlag(packet, 180002, Scp().block[SCPW_IopAutoInitWorking]);
        return;
    }
    MonVsm_ReplyError(packet, STATUS_VLX_VSM_ACTION_NOT_SUPPORTED);
}

void Vsm_IlsOverride(IopPacketDescriptor* packet, const SmRequestHeader& h) {
    ULONG value = 0;
    if (EnableOrDisable(h, &value)) {
        if (value == 1 && !Has(h, SM_FLAG_SAFEGUARD_OVERRIDE)) {
            MonVsm_ReplyError(packet, STATUS_VLX_MON_SAFEGUARD_OVERRIDE_NEEDED);
            return;
        }
        ScpState& s = Scp();
        if (s.block[SCPW_IlsOverride] != value) {
            s.block[SCPW_IlsOverride] = value;
            // Turning the override off restores CLS mode at once only when no CE is active, the CE
            // boot protocol flag is clear and the product flag is present. With ProductFlags 0x10,
            // all three CEs below active and no boot flag, SCPW_ClsMode becomes 1. Otherwise the
            // word keeps its value here until Vsm_ClsMode works it out again.
            if (value == 0 && !AnyCeActive() && (Scp_ProtocolFlags() & SCP_PROTOCOL_CE_BOOT) == 0 &&
                (Mon().params.ProductFlags & kClsProductFlag) != 0) {
                s.block[SCPW_ClsMode] = 1;
            }
            Vsm_WriteRegistry(kScpKey, u"IlsOverride", value, __LINE__);
            Mirror(MGMT_SETTING_ILS_OVERRIDE, value, __LINE__);
            Scp_PostEvent(value != 0 ? STATUS_VLX_MON_ILS_OVERRIDE_ENABLED : STATUS_VLX_MON_ILS_OVERRIDE_DISABLED,
                          MON_EVENT_NOT_TO_CES, 0, __LINE__);
        }
        Vsm_ReplySuccess(packet);
        return;
    }
    if (Has(h, SM_ACTION_SHOW)) {
        ReplyFlag(packet, 180067, Scp().block[SCPW_IlsOverride]);
        return;
    }
    MonVsm_ReplyError(packet, STATUS_VLX_VSM_ACTION_NOT_SUPPORTED);
}

void Vsm_ClsMode(IopPacketDescriptor* packet, const SmRequestHeader& h) {
    if (!Has(h, SM_ACTION_SHOW)) {
        MonVsm_ReplyError(packet, STATUS_VLX_VSM_ACTION_NOT_SUPPORTED);
        return;
    }
    ScpState& s = Scp();
    // Show is not a pure read: the mode is derived afresh and stored before the reply.
    // ProductFlags 0x10 with the override at 0 gives 1; with the override at 1, or without the
    // product bit, it gives 0.
    const ULONG cls = (Mon().params.ProductFlags & kClsProductFlag) != 0 && s.block[SCPW_IlsOverride] == 0 ? 1 : 0;
    s.block[SCPW_ClsMode] = cls;
    Vsm_ReplyValue(packet, 180068, cls, 1);
}

void Vsm_CeAutoBoot(IopPacketDescriptor* packet, const SmRequestHeader& h) {
    CeSetting(packet, h, SCPW_Ce1AutoBoot, SCPW_Ce2AutoBoot, u"Ce1AutoBoot", u"Ce2AutoBoot", MGMT_SETTING_CE1_AUTO_BOOT,
              MGMT_SETTING_CE2_AUTO_BOOT, 180045);
}

// Shares CeSetting with auto boot, so both follow the same rules for Enable, Disable and Show;
// only the words, names, indexes and field id differ.
void Vsm_CeAutoSynch(IopPacketDescriptor* packet, const SmRequestHeader& h) {
    CeSetting(packet, h, SCPW_Ce1AutoSynch, SCPW_Ce2AutoSynch, u"Ce1AutoSynch", u"Ce2AutoSynch",
              MGMT_SETTING_CE1_AUTO_SYNCH, MGMT_SETTING_CE2_AUTO_SYNCH, 180046);
}

void Vsm_CeParameters(IopPacketDescriptor* packet, const SmRequestHeader& h) {
    // No action flag is looked at, so every request gets the data. Any phyDevId other than CE1
    // selects CE2's words.
    const bool one = h.phyDevId == ELEMENT_ID_CE1;
    // The order is part of the reply: auto boot first, then auto synch, each cut to its low byte.
    // Auto boot on and auto synch off gives the bytes 1, 0.
    const std::uint8_t data[2] = {static_cast<std::uint8_t>(Scp().block[one ? SCPW_Ce1AutoBoot : SCPW_Ce2AutoBoot]),
                                  static_cast<std::uint8_t>(Scp().block[one ? SCPW_Ce1AutoSynch : SCPW_Ce2AutoSynch])};
    Vsm_ReplyData(packet, 180047, SM_PARAMETER_STRUCTURE, data);
}
