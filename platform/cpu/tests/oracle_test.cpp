// The differential oracle: seeded random sequences of user-level instructions run from the same
// state in the interpreter and in the Unicorn engine, compared after every sequence (registers,
// EIP, the flags each instruction defines, memory). A mismatch names the seed and the shortest
// prefix of the sequence that shows it.
//
// Flags the processor leaves undefined are masked per instruction (the `undefines` of each
// template below); an instruction that reads a flag left undefined is preceded by an ADD that
// defines all six, so that an undefined flag never reaches a result.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/cpu/simcpu.h"
#include "platform/cpu/tests/flat_ram.h"

namespace cpu::test {
namespace {

// Data at 0 to 64 KB (the pointer registers ESI, EDI and EBP start at 4 KB to 6 KB, so that
// every addressing form below stays inside it), the code at 64 KB, the stack below 72 KB.
constexpr std::uint32_t kMemBytes = 0x20000, kDataBytes = 0x10000, kCode = 0x10000, kStackTop = 0x12000;
// These are the status flags that the masks deal in. The direction flag is kept apart because it
// is compared in each run.
constexpr std::uint32_t kSixFlags = kFlagCf | kFlagPf | kFlagAf | kFlagZf | kFlagSf | kFlagOf;
constexpr std::uint32_t C = kFlagCf, P = kFlagPf, A = kFlagAf, Z = kFlagZf, S = kFlagSf, O = kFlagOf;
// ESP, EBP, ESI and EDI are left out because addressing depends on them: a random result there
// would send later memory operands out of the data area. The values double as register numbers in
// the encodings.
constexpr unsigned kData[] = {kEax, kEcx, kEdx, kEbx};  // registers results may go to

// The smallest piece a failing sequence is cut down to. It may hold several instructions, such as
// a MOV to CL and the shift that uses it, and the masks describe their combined effect. A flag in
// both `defines` and `undefines` counts as undefined.
struct Unit {
    std::vector<std::uint8_t> bytes;
    std::uint32_t defines = 0;    // flags it leaves defined
    std::uint32_t undefines = 0;  // flags it leaves undefined
    std::uint32_t reads = 0;      // flags it reads
};

// The registers are indexed by their encoding number, EAX 0 to EDI 7. Bit 1 of EFLAGS, the initial
// 2, always reads as one on x86.
struct Start {
    std::array<std::uint32_t, 8> gpr{};
    std::uint32_t eflags = 2;
    std::vector<std::uint8_t> data;
};

// Filled alike by both engines so that Compare() can go field by field. A non-empty error makes
// the comparison fail whatever the rest holds.
struct End {
    std::array<std::uint32_t, 8> gpr{};
    std::uint32_t eip = 0, eflags = 0;
    std::vector<std::uint8_t> memory;
    std::string error;
};

// Each draw advances one random engine, so a seed reproduces its case only if the calls and draws
// keep their order: MakeStart() first, then MakeSequence(). A draw added anywhere changes what
// follows it for every seed.
class Generator {
public:
    explicit Generator(std::uint64_t seed) : gen_(seed) {}

    std::uint32_t Below(std::uint32_t n) { return static_cast<std::uint32_t>(gen_() % n); }
    std::uint32_t Any() { return static_cast<std::uint32_t>(gen_()); }

    Start MakeStart() {
        Start s;
        for (unsigned r : kData) s.gpr[r] = Pick32();
        // Pointers start at 0x1000 to 0x17FF. From the top value, the largest scaled form gives
        // 0x17FF * 8 + 0x17FF + 0xFFF = 0xE7F6, below the 64 KB of data.
        for (unsigned r : {kEbp, kEsi, kEdi}) s.gpr[r] = 0x1000 + Below(0x800);
        s.gpr[kEsp] = kStackTop;
        s.eflags = 2 | (Any() & kSixFlags);
        s.data.resize(kDataBytes);
        for (std::size_t i = 0; i < s.data.size(); i += 8) {
            const std::uint64_t v = gen_();
            std::memcpy(s.data.data() + i, &v, 8);
        }
        return s;
    }

    // A sequence of `n` units, each instruction preceded by what it needs.
    std::vector<Unit> MakeSequence(unsigned n) {
        std::vector<Unit> units;
        std::uint32_t undefined = 0;
        // An added ADD counts as a unit too, so the result can be one longer than asked, 25 for
        // 24. Callers must use the vector's size.
        while (units.size() < n) {
            Unit u = MakeUnit();
            // The unit is drawn before the ADD is placed in front of it. Without the ADD, an
            // undefined flag could end up in a register or decide a branch, where no flag mask
            // hides it.
            if ((u.reads & undefined) != 0) {
                units.push_back(Unit{{0x83, 0xC3, static_cast<std::uint8_t>(Any())}, kSixFlags, 0, 0});  // ADD EBX, imm8
                undefined = 0;
            }
            // Defined flags are removed before undefined ones are added, so `undefines` wins.
            // Undefined() must apply the same rule.
            undefined = (undefined & ~u.defines) | u.undefines;
            units.push_back(std::move(u));
        }
        return units;
    }

private:
    // Values that exercise the edges: small, signed edges, all ones, random.
    std::uint32_t Pick32() {
        // Four of six draws give an edge value. Case 3 gives 0x7FFF to 0x8001, the signed edge for
        // 16-bit operands.
        switch (Below(6)) {
        case 0: return Below(16);
        case 1: return 0x80000000u - Below(2);
        case 2: return 0xFFFFFFFFu - Below(2);
        case 3: return 0x7FFF + Below(3);
        default: return Any();
        }
    }
    static void Imm(std::vector<std::uint8_t>& b, std::uint32_t v, unsigned size) {
        // Low byte first, and bits beyond `size` are dropped: 0x12345678 with size 2 gives 78 56.
        for (unsigned i = 0; i < size; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    // A register operand that may be written (a data register; for bytes any of AL..BH).
    unsigned WritableReg(unsigned size) { return size == 1 ? Below(8) : kData[Below(4)]; }
    // A ModRM (with SIB and displacement) naming a writable register or memory in every
    // addressing form, with `reg` in its reg field.
    void ModRm(std::vector<std::uint8_t>& b, unsigned reg, unsigned size, bool memoryOnly = false) {
        // Form 0 is the register operand. `memoryOnly` leaves it out for LEA, which has no such
        // encoding.
        const unsigned form = memoryOnly ? 1 + Below(5) : Below(6);
        // For example, mod 3, reg 2 and rm 3 give 0xD3.
        auto modrm = [&](unsigned mod, unsigned rm) { b.push_back(static_cast<std::uint8_t>(mod << 6 | reg << 3 | rm)); };
        const unsigned pointer = 5 + Below(3);  // EBP, ESI or EDI
        switch (form) {
        case 0: modrm(3, WritableReg(size)); break;
        // EBP is missing because mod 0 with rm 5 means a bare 32-bit displacement, which is the
        // next case.
        case 1: modrm(0, 6 + Below(2)); break;  // [ESI] or [EDI]
        case 2: modrm(0, 5); Imm(b, 0x100 + Below(0xE000), 4); break;  // [disp32]
        // The byte is signed, so it reaches from 128 below the pointer to 127 above it.
        case 3: modrm(1, pointer); b.push_back(static_cast<std::uint8_t>(Any())); break;
        case 4: modrm(2, pointer); Imm(b, Below(0x1000), 4); break;
        default: {
            const unsigned mod = Below(3);
            // In a SIB byte, 4 means ESP as a base but no index as an index. ESP gets small
            // positive displacements, below 0x40, so that its operands stay in the memory that is
            // compared.
            unsigned base = Below(5) == 0 ? 4 : 5 + Below(3);  // ESP (with no index), EBP, ESI, EDI
            const unsigned index = base == 4 ? 4 : (Below(4) == 0 ? 4 : 5 + Below(3));
            // Mod 0 with base 5 drops the base and takes a 32-bit displacement instead. Half of
            // these draws switch to ESI; the others keep the form and get their displacement
            // below.
            if (mod == 0 && base == 5 && Below(2) == 0) base = 6;
            modrm(mod, 4);
            b.push_back(static_cast<std::uint8_t>(Below(4) << 6 | index << 3 | base));
            if (mod == 0 && base == 5) {
                Imm(b, Below(0x1000), 4);
            } else if (mod == 1) {
                b.push_back(static_cast<std::uint8_t>(base == 4 ? Below(0x40) : Any()));
            } else if (mod == 2) {
                Imm(b, base == 4 ? Below(0x40) : Below(0x1000), 4);
            }
            break;
        }
        }
    }
    static std::uint32_t ConditionReads(unsigned cc) {
        constexpr std::uint32_t reads[] = {O, C, Z, C | Z, S, P, S | O, Z | S | O};
        // Condition codes come in pairs, a test and its negation, that read the same flags. Codes
        // 0xE and 0xF both give index 7: ZF, SF and OF.
        return reads[(cc >> 1) & 7];
    }

    Unit MakeUnit() {
        Unit u;
        auto& b = u.bytes;
        const unsigned size = std::array<unsigned, 3>{1, 2, 4}[Below(3)];
        const bool wide = size != 1;
        auto prefix = [&] {
            // 0x66 selects 16-bit operands. It has to come before the opcode, so each case calls
            // this at the right point.
            if (size == 2) b.push_back(0x66);
        };
        // Numbers 25 to 29 fall to the default, a MOV of a fresh immediate, so about a sixth of
        // the units bring new values into the registers.
        switch (Below(30)) {
        case 0: case 1: case 2: {  // ALU r/m, reg or reg, r/m
            const unsigned op = Below(8);
            prefix();
            const bool toReg = Below(2) == 0;
            // The eight operations are 8 opcodes apart; bit 1 picks the register as destination
            // and bit 0 the wide form. A wide SUB into a register is 5 * 8 + 2 + 1 = 0x2B.
            b.push_back(static_cast<std::uint8_t>(op * 8 + (toReg ? 2 : 0) + (wide ? 1 : 0)));
            ModRm(b, toReg ? WritableReg(size) : Below(8) % (size == 1 ? 8 : 4), size);
            u.defines = kSixFlags;
            // OR, AND and XOR (1, 4 and 6) leave AF undefined.
            u.undefines = op == 1 || op == 4 || op == 6 ? A : 0;
            // ADC and SBB take CF as input.
            u.reads = op == 2 || op == 3 ? C : 0;
            break;
        }
        case 3: case 4: {  // ALU r/m, imm
            const unsigned op = Below(8);
            prefix();
            const unsigned form = wide ? (Below(2) == 0 ? 0x81 : 0x83) : 0x80;
            b.push_back(static_cast<std::uint8_t>(form));
            ModRm(b, op, size);
            // Form 0x83 has a single byte that the processor sign-extends, so only 0x81 carries an
            // immediate of the operand's size.
            Imm(b, Pick32(), form == 0x81 ? size : 1);
            u.defines = kSixFlags;
            u.undefines = op == 1 || op == 4 || op == 6 ? A : 0;
            u.reads = op == 2 || op == 3 ? C : 0;
            break;
        }
        case 5: {  // INC, DEC, NEG, NOT
            const unsigned kind = Below(4);
            prefix();
            if (kind < 2) {
                b.push_back(wide ? 0xFF : 0xFE);
                ModRm(b, kind, size);
                // INC and DEC leave CF as it was, so a CF left undefined earlier remains so.
                u.defines = kSixFlags & ~C;
            } else {
                b.push_back(wide ? 0xF7 : 0xF6);
                ModRm(b, kind == 2 ? 3 : 2, size);
                // NOT changes no flags.
                u.defines = kind == 2 ? kSixFlags : 0;
            }
            break;
        }
        case 6: {  // TEST
            prefix();
            if (Below(2) == 0) {
                b.push_back(wide ? 0x85 : 0x84);
                ModRm(b, Below(size == 1 ? 8 : 4), size);
            } else {
                b.push_back(wide ? 0xF7 : 0xF6);
                ModRm(b, 0, size);
                Imm(b, Pick32(), size);
            }
            u.defines = kSixFlags;
            u.undefines = A;
            break;
        }
        case 7: {  // MOV in its forms, XCHG, LEA, MOVZX, MOVSX
            const unsigned kind = Below(6);
            prefix();
            if (kind == 0) {
                b.push_back(wide ? 0x89 : 0x88);
                ModRm(b, Below(size == 1 ? 8 : 4), size);
            } else if (kind == 1) {
                b.push_back(wide ? 0x8B : 0x8A);
                ModRm(b, WritableReg(size), size);
            } else if (kind == 2) {
                b.push_back(wide ? 0xC7 : 0xC6);
                ModRm(b, 0, size);
                Imm(b, Pick32(), size);
            } else if (kind == 3) {
                b.push_back(wide ? 0x87 : 0x86);
                // XCHG writes both operands, so its register must be a writable one as well.
                ModRm(b, WritableReg(size), size);
            } else if (kind == 4) {
                // Takes back the 0x66 pushed above, as the LEA is generated with 32-bit operands
                // only.
                if (size == 2) b.pop_back();
                b.push_back(0x8D);
                ModRm(b, kData[Below(4)], 4, true);
            } else {
                if (size == 2) b.pop_back();
                b.push_back(0x0F);
                // Gives 0xB6, 0xB7, 0xBE or 0xBF: zero or sign extension from a byte or a word.
                b.push_back(static_cast<std::uint8_t>(0xB6 + Below(2) * 8 + Below(2)));
                ModRm(b, kData[Below(4)], 2);
            }
            break;
        }
        case 8: case 9: {  // shifts and rotates by 1, imm8 or CL
            const unsigned kind = Below(8), form = Below(3);
            // Counts up to 39 go past the processor's 5-bit mask on purpose of the encoding, which
            // keeps the full count.
            unsigned count = form == 0 ? 1 : Below(40);
            if (form == 2) {
                b.insert(b.end(), {0xB1, static_cast<std::uint8_t>(count)});  // MOV CL, count
            }
            prefix();
            b.push_back(static_cast<std::uint8_t>((form == 0 ? 0xD0 : form == 1 ? 0xC0 : 0xD2) + (wide ? 1 : 0)));
            ModRm(b, kind, size);
            if (form == 1) b.push_back(static_cast<std::uint8_t>(count));
            // The flag rules follow the masked count: 33 acts as 1, so OF stays defined, and 32
            // acts as 0 and changes no flags.
            count &= 31;
            const unsigned bits = 8 * size;
            if (count == 0) break;
            if (kind < 4) {  // rotates: CF and OF only
                const bool rcx = kind >= 2;
                // RCL and RCR turn through CF, so a full turn takes one step more than the width.
                // A byte rotated by 9 ends as it began, CF included, and defines nothing.
                if (!rcx || count % (bits + 1) != 0) {
                    u.defines = C | O;
                } else {
                    u.defines = 0;
                }
                if (count != 1) u.undefines = O;
                u.reads = rcx ? C : 0;
            } else {
                u.defines = kSixFlags;
                // OF has a defined value for a count of 1 only. A byte shifted by 20 has gone past
                // its 8 bits, so CF is masked too.
                u.undefines = A | (count != 1 ? O : 0) | (count > bits ? C : 0);
            }
            break;
        }
        case 10: {  // SHLD, SHRD (32-bit)
            const bool byCl = Below(2) == 0;
            // The unit stays with 32-bit operands because, for 16-bit ones, a count above 16
            // leaves the result itself undefined, not just flags.
            unsigned count = Below(32);
            if (byCl) b.insert(b.end(), {0xB1, static_cast<std::uint8_t>(count)});
            b.push_back(0x0F);
            b.push_back(static_cast<std::uint8_t>((Below(2) == 0 ? 0xA4 : 0xAC) + (byCl ? 1 : 0)));
            // This register is only read, so a pointer register may serve as the source.
            ModRm(b, Below(8) % 4 == 0 ? 5 + Below(3) : kData[Below(4)], 4);
            if (!byCl) b.push_back(static_cast<std::uint8_t>(count));
            if (count == 0) break;
            u.defines = kSixFlags;
            u.undefines = A | (count != 1 ? O : 0);
            break;
        }
        case 11: {  // MUL, IMUL with the accumulator
            prefix();
            b.push_back(wide ? 0xF7 : 0xF6);
            ModRm(b, 4 + Below(2), size);
            u.defines = C | O;
            // A multiplication defines CF and OF, which tell whether the upper half matters; the
            // other four are masked.
            u.undefines = S | Z | A | P;
            break;
        }
        case 12: {  // IMUL reg, r/m [, imm]
            const unsigned form = Below(3);
            // These forms of IMUL have no byte version, so size 1 becomes 32 bits.
            const unsigned isize = size == 1 ? 4 : size;
            if (isize == 2) b.push_back(0x66);
            if (form == 0) {
                b.insert(b.end(), {0x0F, 0xAF});
            } else {
                b.push_back(form == 1 ? 0x69 : 0x6B);
            }
            ModRm(b, kData[Below(4)], isize);
            if (form == 1) Imm(b, Pick32(), isize);
            if (form == 2) b.push_back(static_cast<std::uint8_t>(Any()));
            u.defines = C | O;
            u.undefines = S | Z | A | P;
            break;
        }
        case 13: {  // DIV, IDIV with a divisor that neither is zero nor overflows
            const bool signedDivide = Below(2) == 0;
            // Divisors start at 2 because 0 faults, and -1 would overflow on the most negative
            // dividend. For bytes the largest is 127, which fits a signed byte in either sign.
            const std::uint32_t d = 2 + Below(size == 1 ? 126 : 1000);
            const std::uint32_t divisor = signedDivide && Below(2) == 0 ? 0u - d : d;
            if (size == 4) {
                b.push_back(0xB9);
                Imm(b, divisor, 4);
                // The dividend's upper half must be the sign of the accumulator or zero. Leftover
                // bits in EDX could make the quotient overflow and raise a fault.
                if (signedDivide) {
                    b.push_back(0x99);  // CDQ
                } else {
                    b.insert(b.end(), {0x31, 0xD2});
                }
                b.insert(b.end(), {0xF7, static_cast<std::uint8_t>(signedDivide ? 0xF9 : 0xF1)});
            } else if (size == 2) {
                b.insert(b.end(), {0x66, 0xB9});
                Imm(b, divisor, 2);
                if (signedDivide) {
                    b.insert(b.end(), {0x66, 0x99});  // CWD
                } else {
                    b.insert(b.end(), {0x66, 0x31, 0xD2});
                }
                b.insert(b.end(), {0x66, 0xF7, static_cast<std::uint8_t>(signedDivide ? 0xF9 : 0xF1)});
            } else {
                // AX = AL extended, so that the quotient fits.
                b.insert(b.end(), {0x66, 0x0F, static_cast<std::uint8_t>(signedDivide ? 0xBE : 0xB6), 0xC0});
                b.insert(b.end(), {0xB1, static_cast<std::uint8_t>(divisor)});
                b.insert(b.end(), {0xF6, static_cast<std::uint8_t>(signedDivide ? 0xF9 : 0xF1)});
            }
            u.defines = signedDivide || size != 4 ? 0 : kSixFlags;  // the XOR defines them, then DIV leaves them
            // All six stay masked until later units define them, and MakeSequence() puts an ADD
            // before the next reader.
            u.undefines = kSixFlags;
            break;
        }
        case 14: {  // SETcc, CMOVcc, Jcc over a MOV
            const unsigned cc = Below(16), kind = Below(3);
            if (kind == 0) {
                b.insert(b.end(), {0x0F, static_cast<std::uint8_t>(0x90 + cc)});
                ModRm(b, 0, 1);
            } else if (kind == 1) {
                b.insert(b.end(), {0x0F, static_cast<std::uint8_t>(0x40 + cc)});
                ModRm(b, kData[Below(4)], 4);
            } else {
                // The branch skips MOV EBX, EAX, a two-byte instruction, so a wrong decision shows
                // up in EBX.
                b.insert(b.end(), {static_cast<std::uint8_t>(0x70 + cc), 0x02, 0x89, 0xC3});
            }
            u.reads = ConditionReads(cc);
            break;
        }
        case 15: {  // BT, BTS, BTR, BTC
            const unsigned kind = Below(4);
            const unsigned bsize = size == 1 ? 4 : size;
            if (Below(2) == 0) {
                // A register bit offset, small so that a memory operand stays in the data.
                b.push_back(0xBA);
                // Gives -200 to 199. With a memory operand the offset selects the dword as well:
                // -200 lies 28 bytes below the address, still inside the data for the lowest
                // displacement, 0x100.
                Imm(b, static_cast<std::uint32_t>(static_cast<std::int32_t>(Below(400)) - 200), 4);
                if (bsize == 2) b.push_back(0x66);
                b.insert(b.end(), {0x0F, static_cast<std::uint8_t>(0xA3 + 8 * kind)});
                ModRm(b, kEdx, bsize);
                // A register destination named EDX is fine: its bit is taken modulo the width.
            } else {
                if (bsize == 2) b.push_back(0x66);
                b.insert(b.end(), {0x0F, 0xBA});
                ModRm(b, 4 + kind, bsize);
                // An immediate offset is taken modulo the operand's width, so any byte will do and
                // the access stays within the operand.
                b.push_back(static_cast<std::uint8_t>(Any()));
            }
            u.defines = C;
            // ZF is in neither set because these instructions leave it unchanged.
            u.undefines = O | S | A | P;
            break;
        }
        case 16: {  // BSF, BSR, BSWAP
            if (Below(3) == 0) {
                b.insert(b.end(), {0x0F, static_cast<std::uint8_t>(0xC8 + kData[Below(4)])});
            } else {
                b.insert(b.end(), {0x0F, static_cast<std::uint8_t>(0xBC + Below(2))});
                ModRm(b, kData[Below(4)], 4);
                u.defines = Z;
                u.undefines = C | O | S | A | P;
            }
            break;
        }
        case 17: {  // XADD, CMPXCHG
            prefix();
            b.insert(b.end(), {0x0F, static_cast<std::uint8_t>((Below(2) == 0 ? 0xC0 : 0xB0) + (wide ? 1 : 0))});
            // XADD writes the old destination back to this register, so it must be writable.
            ModRm(b, WritableReg(size), size);
            u.defines = kSixFlags;
            break;
        }
        case 18: {  // CBW, CWDE, CWD, CDQ, LAHF, SAHF, CLC, STC, CMC, CLD, STD, NOP
            const unsigned kind = Below(12);
            constexpr std::uint8_t ops[] = {0x98, 0x98, 0x99, 0x99, 0x9F, 0x9E, 0xF8, 0xF9, 0xF5, 0xFC, 0xFD, 0x90};
            // CBW and CWDE share an opcode, as do CWD and CDQ; the prefix makes the 16-bit form.
            if (kind == 0 || kind == 2) b.push_back(0x66);
            b.push_back(ops[kind]);
            // LAHF copies five flags into AH, where no mask applies, so they must be defined. OF
            // isn't among them.
            if (kind == 4) u.reads = S | Z | A | P | C;
            if (kind == 5) u.defines = S | Z | A | P | C;
            if (kind >= 6 && kind <= 8) u.defines = C;
            if (kind == 8) u.reads = C;
            break;
        }
        case 19: case 20: case 21: {  // string instructions, with or without REP, in either direction
            const unsigned kind = Below(5);
            constexpr std::uint8_t ops[] = {0xA4, 0xA6, 0xAA, 0xAC, 0xAE};
            const bool compares = kind == 1 || kind == 4;
            const unsigned count = Below(9);
            const unsigned rep = Below(3);  // none, REP/REPE, REPNE
            // Sets the direction itself, so an earlier STD or POPF doesn't decide which way the
            // pointers move.
            b.push_back(Below(2) == 0 ? 0xFC : 0xFD);
            b.push_back(0xB9);
            // With at most 8 elements of 4 bytes, a unit moves a pointer by 32 bytes or less.
            Imm(b, count, 4);
            if (rep == 1) b.push_back(0xF3);
            if (rep == 2) b.push_back(compares ? 0xF2 : 0xF3);
            prefix();
            b.push_back(static_cast<std::uint8_t>(ops[kind] + (wide ? 1 : 0)));
            // A repeated compare with a count of 0 compares nothing and leaves the flags as they
            // were.
            if (compares && (rep == 0 || count > 0)) u.defines = kSixFlags;
            break;
        }
        case 22: {  // LOOP, LOOPE, LOOPNE over an INC or DEC; JECXZ
            const unsigned kind = Below(4);
            b.push_back(0xB9);
            // LOOP decrements before it tests, so a count of 0 would run 2^32 times. JECXZ gets 0
            // or 1 to cover both outcomes.
            Imm(b, kind == 3 ? Below(2) : 1 + Below(4), 4);
            if (kind == 3) {
                b.insert(b.end(), {0xE3, 0x02, 0x89, 0xC3});
            } else {
                b.push_back(Below(2) == 0 ? 0x40 : 0x4B);  // INC EAX or DEC EBX
                // The displacement of -3 steps back over the two bytes of the loop instruction and
                // the one-byte body. LOOPE and LOOPNE test the ZF that the body has just set, so
                // the unit reads no earlier flag.
                b.insert(b.end(), {static_cast<std::uint8_t>(0xE2 - kind), 0xFD});
                u.defines = kSixFlags & ~C;
            }
            break;
        }
        case 23: {  // PUSHF and POP EDX; PUSH imm and POPF
            if (Below(2) == 0) {
                b.insert(b.end(), {0x9C, 0x5A});
                // The flags reach EDX as data, beyond any mask, so all six must be defined
                // beforehand.
                u.reads = kSixFlags;
            } else {
                b.push_back(0x68);
                // Limited to the status flags, DF and the fixed bit 1, so POPF can't turn on
                // single-stepping or interrupts.
                Imm(b, 2 | (Any() & (kSixFlags | kFlagDf)), 4);
                b.push_back(0x9D);
                u.defines = kSixFlags;
            }
            break;
        }
        case 24: {  // XLAT
            b.push_back(0xBB);
            // XLAT adds AL to EBX, so the highest address read is 0xE0FF + 0xFF = 0xE1FE, inside
            // the data.
            Imm(b, 0x100 + Below(0xE000), 4);
            b.push_back(0xD7);
            break;
        }
        default: {  // MOV reg, imm
            prefix();
            const unsigned r = WritableReg(size);
            b.push_back(static_cast<std::uint8_t>((wide ? 0xB8 : 0xB0) + r));
            Imm(b, Pick32(), size);
            break;
        }
        }
        return u;
    }

    std::mt19937_64 gen_;
};

// The first `n` units and a HLT, where both runs end.
std::vector<std::uint8_t> Code(const std::vector<Unit>& units, std::size_t n) {
    std::vector<std::uint8_t> code;
    for (std::size_t i = 0; i < n; ++i) code.insert(code.end(), units[i].bytes.begin(), units[i].bytes.end());
    // The HLT must be the last byte: RunSimCpu() steps EIP back over it and Unicorn::Run() takes
    // its address as the end.
    code.push_back(0xF4);
    return code;
}

// Gives the flags that can't be compared after the first `n` units, by the same rule as
// MakeSequence().
std::uint32_t Undefined(const std::vector<Unit>& units, std::size_t n) {
    std::uint32_t undefined = 0;
    for (std::size_t i = 0; i < n; ++i) undefined = (undefined & ~units[i].defines) | units[i].undefines;
    return undefined;
}

End RunSimCpu(const Start& s, const std::vector<std::uint8_t>& code) {
    FlatRam ram(kMemBytes);
    ram.Put(0, s.data);
    ram.Put(kCode, code);
    NoPorts ports;
    LocalTime time;
    SimCpu cpu(ram, ports, time);
    for (unsigned r = 0; r < 8; ++r) cpu.Set(static_cast<Reg>(r), s.gpr[r]);
    cpu.SetEflags(s.eflags);
    cpu.SetEip(kCode);
    End e;
    // Run() may return before the halt, so it is called again, up to 100 times. Code that hasn't
    // halted by then is reported as an error.
    for (int i = 0; i < 100 && !cpu.Halted(); ++i) cpu.Run(100000);
    if (!cpu.Halted()) e.error = "did not reach the end";
    for (unsigned r = 0; r < 8; ++r) e.gpr[r] = cpu.Get(static_cast<Reg>(r));
    // The interpreter has executed the HLT and stands one byte past it, while the other engine
    // stops in front of it.
    e.eip = cpu.Eip() - 1;
    e.eflags = cpu.Eflags();
    // Goes 4 KB past the stack top, so that operands based on ESP are compared as well.
    e.memory.assign(ram.bytes().begin(), ram.bytes().begin() + kStackTop + 0x1000);
    return e;
}

// One engine serves the whole test, since its memory and registers are overwritten at the start of
// each run. It owns the handle, which is null if opening failed.
class Unicorn {
public:
    Unicorn() {
        if (uc_open(UC_ARCH_X86, UC_MODE_32, &uc_) != UC_ERR_OK) {
            uc_ = nullptr;
            return;
        }
        uc_mem_map(uc_, 0, kMemBytes, UC_PROT_ALL);
    }
    ~Unicorn() {
        if (uc_ != nullptr) uc_close(uc_);
    }
    bool ok() const { return uc_ != nullptr; }

    End Run(const Start& s, const std::vector<std::uint8_t>& code) {
        End e;
        // The data as given, the code and the stack from zero (as the interpreter's fresh memory).
        static const std::vector<std::uint8_t> zero(kMemBytes - kDataBytes, 0);
        uc_mem_write(uc_, kDataBytes, zero.data(), zero.size());
        uc_mem_write(uc_, 0, s.data.data(), s.data.size());
        uc_mem_write(uc_, kCode, code.data(), code.size());
        // The engine caches translated code by address. Each run puts new code at the same place,
        // so without this it could execute the previous sequence.
        uc_ctl_remove_cache(uc_, kCode, kCode + 0x1000);
        // In encoding order, to match the index into `gpr`.
        constexpr int regs[] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                                UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};
        for (unsigned r = 0; r < 8; ++r) {
            std::uint32_t v = s.gpr[r];
            uc_reg_write(uc_, regs[r], &v);
        }
        std::uint32_t flags = s.eflags;
        uc_reg_write(uc_, UC_X86_REG_EFLAGS, &flags);
        const std::uint64_t end = kCode + code.size() - 1;  // at the HLT
        const uc_err err = uc_emu_start(uc_, kCode, end, 0, 100000);
        if (err != UC_ERR_OK) e.error = uc_strerror(err);
        for (unsigned r = 0; r < 8; ++r) uc_reg_read(uc_, regs[r], &e.gpr[r]);
        uc_reg_read(uc_, UC_X86_REG_EIP, &e.eip);
        uc_reg_read(uc_, UC_X86_REG_EFLAGS, &e.eflags);
        // Must be the size that RunSimCpu() copies, because Compare() walks both vectors by the
        // length of the first.
        e.memory.resize(kStackTop + 0x1000);
        uc_mem_read(uc_, 0, e.memory.data(), e.memory.size());
        return e;
    }

private:
    uc_engine* uc_ = nullptr;
};

// The first difference, or empty.
std::string Compare(const End& a, const End& b, std::uint32_t flagMask) {
    // An error on either side counts as a difference, even when both runs failed.
    if (!a.error.empty() || !b.error.empty()) return "run: interpreter '" + a.error + "', oracle '" + b.error + "'";
    constexpr const char* names[] = {"EAX", "ECX", "EDX", "EBX", "ESP", "EBP", "ESI", "EDI"};
    char text[160];
    for (unsigned r = 0; r < 8; ++r) {
        if (a.gpr[r] != b.gpr[r]) {
            std::snprintf(text, sizeof text, "%s: interpreter %08X, oracle %08X", names[r], a.gpr[r], b.gpr[r]);
            return text;
        }
    }
    if (a.eip != b.eip) {
        std::snprintf(text, sizeof text, "EIP: interpreter %08X, oracle %08X", a.eip, b.eip);
        return text;
    }
    // Bits outside the mask are dropped on both sides and in the message, so a printed value isn't
    // the full EFLAGS.
    if ((a.eflags & flagMask) != (b.eflags & flagMask)) {
        std::snprintf(text, sizeof text, "EFLAGS (mask %08X): interpreter %08X, oracle %08X", flagMask, a.eflags & flagMask,
                      b.eflags & flagMask);
        return text;
    }
    for (std::size_t i = 0; i < a.memory.size(); ++i) {
        if (a.memory[i] != b.memory[i]) {
            std::snprintf(text, sizeof text, "memory at %05zX: interpreter %02X, oracle %02X", i, a.memory[i], b.memory[i]);
            return text;
        }
    }
    return {};
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    std::string s;
    // Room for two digits, the space and the terminating zero.
    char b[4];
    for (std::uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02X ", v);
        s += b;
    }
    return s;
}

TEST(SimCpuOracle, RandomUserSequencesMatchTheOracle) {
    Unicorn oracle;
    ASSERT_TRUE(oracle.ok()) << "the Unicorn engine did not open";
    constexpr unsigned kSequences = 3000, kUnits = 24;
    constexpr std::uint64_t kSeed = 0x5EED58;
    unsigned failures = 0;
    // Stops after five failing sequences, as one faulty instruction can break many of them.
    for (unsigned n = 0; n < kSequences && failures < 5; ++n) {
        const std::uint64_t seed = kSeed + n;
        Generator g(seed);
        const Start start = g.MakeStart();
        const std::vector<Unit> units = g.MakeSequence(kUnits);
        // DF is added to the mask because no unit leaves it undefined.
        const std::uint32_t mask = (kSixFlags & ~Undefined(units, units.size())) | kFlagDf;
        const std::vector<std::uint8_t> code = Code(units, units.size());
        if (Compare(RunSimCpu(start, code), oracle.Run(start, code), mask).empty()) continue;
        ++failures;
        // The shortest failing prefix.
        for (std::size_t k = 1; k <= units.size(); ++k) {
            const std::vector<std::uint8_t> prefix = Code(units, k);
            // The mask is worked out again for each prefix: a flag defined by the end of the
            // sequence may still be undefined after `k` units.
            const std::uint32_t m = (kSixFlags & ~Undefined(units, k)) | kFlagDf;
            const std::string diff = Compare(RunSimCpu(start, prefix), oracle.Run(start, prefix), m);
            if (diff.empty()) continue;
            ADD_FAILURE() << "seed " << seed << ": the first " << k << " units differ (" << diff
                          << ")\n  last unit: " << Hex(units[k - 1].bytes) << "\n  prefix: " << Hex(prefix);
            break;
        }
    }
}

}  // namespace
}  // namespace cpu::test
