// The polled send of the crash-dump path: a CE control message sent by DMA with interrupts off
// and no DPC running, as the bug-check callback sends its notices. It uses the transport's
// structures without their locks and waits for the adapter by polling it: the caller has turned
// the adapter's interrupt mode off, so no wait halts for an interrupt that cannot be taken.
#include "include/control_message.h"
#include "include/wire.h"
#include "src/cex/cex_state.h"

namespace {

constexpr const char* kFile = "cexdump.c";
constexpr ULONG kScpClient = 25;
constexpr ULONG kSendDmaWaitTicks = 2000;
constexpr ULONG kCondSendDmaBusy = 7;
constexpr ULONG kCondSendDmaDone = 10;

[[noreturn]] void Fatal(USHORT line, NTSTATUS st, ULONG w1, ULONG w2) {
    CexInternalErrorAtHighIrql(line, kFile, static_cast<ULONG>(st), w1, w2);
}

}  // namespace

void CexDumpWaitForSendDma() {
    ZIC_ADAPTER* a = &CexAdapter();
    if (!ZicApiTestCondition(a, kCondSendDmaBusy)) return;
    NTSTATUS st = ZicApiWaitConditionPolled(a, kCondSendDmaDone, kSendDmaWaitTicks);
    if (st != STATUS_SUCCESS) Fatal(__LINE__, st, kCondSendDmaDone, 0);
    st = ZicApiWaitConditionPolled(a, ZIC_COND_SEND_COMPLETE, kSendDmaWaitTicks);
    if (st != STATUS_SUCCESS) Fatal(__LINE__, st, ZIC_COND_SEND_COMPLETE, 0);
    // The send-done was this path's to take: the send path's interrupt handling, should it run
    // again, finds no send of its own that ended.
    ZicApiClearCondition(a, kCondSendDmaDone);
}

void CexDumpSendCeControlMessage(CexPacketDescriptor* pd, ULONG bodyBytes) {
    CexState& s = CexS();
    if (pd == nullptr || (pd->DescriptorFlags & CEX_PD_INTERNAL) == 0 || bodyBytes < ControlMessage::kHeaderSize ||
        bodyBytes > CEX_INTERNAL_MESSAGE_BYTES) {
        Fatal(__LINE__, STATUS_VLX_INVALID_ARGUMENT, bodyBytes, 0);
    }
    PacketHeader h = CexGetPacketHeader(pd);
    const UCHAR destination = h.xrn.destinationClientId != 0 ? h.xrn.destinationClientId : static_cast<UCHAR>(kScpClient);
    h.kind = PACKET_KIND_CE_CONTROL;
    h.length = bodyBytes;
    h.xrn = Xrn{destination, CEX_CONTROL_CLIENT, 0, CexNextControlSequence()};
    // The compared stream's sequence, as the send path stamps it.
    const ULONG sequence = s.PacketSequence == 0 ? 1 : s.PacketSequence;
    h.word6 = sequence;
    if (pd->SendState != CEX_SEND_PORT1 && pd->SendState != CEX_SEND_PORT2) {
        s.PacketSequence = sequence == 0xFFFFFFFF ? 1 : sequence + 1;
        s.Clients[CEX_CONTROL_CLIENT].Sequence = s.PacketSequence;
    }
    h.bodyChecksum = 0;
    h.SealHeaderChecksum();
    CexSetPacketHeader(pd, h);
    // No receiver checks the body: a checksum left from an earlier send of a preset would fail.
    wire::StoreU32(pd->Transaction + ControlMessage::kChecksumOffset, 0);
    pd->TransportStatus = static_cast<ULONG>(STATUS_VLX_PACKET_QUEUED);
    const ULONG selector = pd->SendState == CEX_SEND_PORT1 ? 1 : pd->SendState == CEX_SEND_PORT2 ? 2 : 8;
    NTSTATUS st = ZicApiMakeControlWord(&pd->ControlWord, 6, selector, bodyBytes + static_cast<ULONG>(PacketHeader::kSize), 0);
    if (st != STATUS_SUCCESS) Fatal(__LINE__, st, bodyBytes, selector);
    CexDumpWaitForSendDma();
    // The descriptor's own element: control word, PacketHeader and body, in whole words.
    PUCHAR cursor = CexHost<UCHAR>(pd->InlineDmaList);
    ULONG remaining = 1;
    const ULONG bytes = 4 + ((bodyBytes + static_cast<ULONG>(PacketHeader::kSize) + 3) & ~3u);
    st = ZicApiBuildDmaEntries(&CexAdapter(), reinterpret_cast<ULONG_PTR>(&pd->ControlWord), bytes, ZIC_DMA_VIRTUAL,
                               &cursor, &remaining, ZIC_DMA_ANY_ALIGNMENT, TRUE);
    if (st != STATUS_SUCCESS) Fatal(__LINE__, st, bytes, 0);
    ZicApiStartSendDma(&CexAdapter(), pd->InlineDmaListPhysical);
    CexCount(CEXP_sendNormalPriorityCeControlPktsSent);
}
