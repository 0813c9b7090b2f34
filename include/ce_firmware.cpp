#include "include/ce_firmware.h"

#include "include/wire.h"

NTSTATUS CeReadyReport::Encode(std::span<std::uint8_t> out) const {
    if (out.size() < kSize) return STATUS_BUFFER_TOO_SMALL;
    wire::Writer w(out);
    w.U32(biosWord);
    w.U32(flags);
    w.U32(memorySizeKb);
    w.U32(configurationWord);
    for (ULONG v : reserved16) w.U32(v);
    w.U32(ceNumber);
    for (ULONG v : reserved36) w.U32(v);
    for (const VersionStamp* s : {&zicModule, &fpga, &bios, &microcode, &adapterLibrary}) s->Encode(w.View(VersionStamp::kSize));
    w.U32(w92);
    for (ULONG v : w96) w.U32(v);
    w.U32(w120);
    w.U32(w124);
    w.U32(processorCount);
    for (const auto& entry : processors) {
        for (ULONG v : entry) w.U32(v);
    }
    return w.ok() ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL;
}

NTSTATUS CeReadyReport::Decode(std::span<const std::uint8_t> in, CeReadyReport* out) {
    if (out == nullptr) return STATUS_INVALID_PARAMETER;
    if (in.size() < kSize) return STATUS_BUFFER_TOO_SMALL;
    wire::Reader r(in);
    CeReadyReport c;
    c.biosWord = r.U32();
    c.flags = r.U32();
    c.memorySizeKb = r.U32();
    c.configurationWord = r.U32();
    for (ULONG& v : c.reserved16) v = r.U32();
    c.ceNumber = r.U32();
    for (ULONG& v : c.reserved36) v = r.U32();
    for (VersionStamp* s : {&c.zicModule, &c.fpga, &c.bios, &c.microcode, &c.adapterLibrary}) {
        VersionStamp::Decode(r.View(VersionStamp::kSize), s);
    }
    c.w92 = r.U32();
    for (ULONG& v : c.w96) v = r.U32();
    c.w120 = r.U32();
    c.w124 = r.U32();
    c.processorCount = r.U32();
    for (auto& entry : c.processors) {
        for (ULONG& v : entry) v = r.U32();
    }
    if (!r.ok()) return STATUS_BUFFER_TOO_SMALL;
    *out = c;
    return STATUS_SUCCESS;
}

NTSTATUS CeStartup::Encode(std::span<std::uint8_t> out) const {
    if (out.size() < kSize) return STATUS_BUFFER_TOO_SMALL;
    wire::Writer w(out);
    w.U32(checksum);
    w.U32(code);
    w.U32(iopSet);
    for (const auto& block : credits) w.Bytes(block);
    return STATUS_SUCCESS;
}

NTSTATUS CeStartup::Decode(std::span<const std::uint8_t> in, CeStartup* out) {
    if (out == nullptr) return STATUS_INVALID_PARAMETER;
    if (in.size() < kSize) return STATUS_BUFFER_TOO_SMALL;
    wire::Reader r(in);
    out->checksum = r.U32();
    out->code = r.U32();
    out->iopSet = r.U32();
    for (auto& block : out->credits) r.Bytes(block);
    return STATUS_SUCCESS;
}
