# Guest snippets for the processor's stepping, counting and fault tests, linked at 0x60000. The
# image starts with a table of pairs: each snippet's start and the list written beside it (a
# count, then the EIPs at which its single-step traps come, or for a fault snippet its vector,
# error code, the EIP its handler sees and CR2). Data areas: 0x6100 source, 0x6200 destination.
        .code32
        .text
        .globl _start
        .equ APIC, 0xFEE00000
        .equ SRC, 0x6100
        .equ DST, 0x6200
_start:
        .long rep3, rep3_x, loop3, loop3_x, flags, flags_x, sti_irq, sti_irq_x
        .long movss, movss_x, faulting, faulting_x, x87, x87_x, mixed, mixed_x
        .long dr3_rep, dr3_rep_x, emulated, emulated_x, ring3_one, ring3_one_x, mix, mix_x
        .long rep_long, rep_long_x, pf_movsd, pf_movsd_x
        .long f_de, f_de_x, f_idiv, f_idiv_x, f_int3, f_int3_x, f_ud, f_ud_x, f_lock, f_lock_x
        .long f_nm, f_nm_x, f_cli, f_cli_x, f_hlt, f_hlt_x, f_rdtsc, f_rdtsc_x, f_pf_rep, f_pf_rep_x
        .long f_pf_fetch, f_pf_fetch_x, f_pf_gate, f_pf_gate_x, f_gp_sel, f_gp_sel_x, f_np, f_np_x
        .long f_ss, f_ss_x, f_ts, f_ts_x, f_df, f_df_x

# --- stepping: each runs with TF set from its first instruction (unless it says otherwise)

rep3:   mov $3, %ecx
r3a:    mov $SRC, %esi
r3b:    mov $DST, %edi
r3c:    rep movsb
r3d:    hlt
rep3_x: .long 6, r3a, r3b, r3c, r3c, r3c, r3d

loop3:  mov $3, %ecx
l3a:    loop l3a
l3b:    hlt
loop3_x: .long 4, l3a, l3a, l3a, l3b

# PUSHF pushes TF as it stands; the POPF that clears it is still followed by a trap.
flags:  pushf
fa:     pop %edx
fb:     mov %edx, %eax
fc:     and $0xFFFFFEFF, %eax
fd:     push %eax
fe:     popf
ff:     nop
        hlt
flags_x: .long 6, fa, fb, fc, fd, fe, ff

# A self-interrupt waits while IF is clear; the trap after STI comes first, and the interrupt
# is taken as the trap's handler returns.
sti_irq: movl $0x1FF, APIC+0xF0
sa:     cli
sb:     movl $0x40050, APIC+0x300
sc:     nop
sd:     sti
se:     nop
sf:     nop
sg:     hlt
sti_irq_x: .long 7, sa, sb, sc, sd, se, sf, sg

# No trap after a load of SS: the next instruction's trap covers both.
movss:  mov %ss, %ax
ma:     mov %ax, %ss
        nop
mb:     nop
mc:     hlt
movss_x: .long 3, ma, mb, mc

# An instruction that faults while stepped: its fault is delivered (the handler goes past it)
# and the stepping goes on.
faulting: nop
fu:     ud2
fv:     nop
fw:     hlt
faulting_x: .long 2, fu, fw

# An x87 instruction with CR0.TS set: #NM, retiring nothing; the handler clears TS and the
# instruction runs again, without effect.
x87:    nop
xa:     fld1
xb:     nop
xc:     hlt
x87_x:  .long 3, xa, xb, xc

# TF set by POPF (no trap after it), three moves, a REP MOVSB of 3, a move, a LOOP of 3, PUSHF,
# POP EDX, NOP: 13 traps.
mixed:  pushl $0x102
        popf
        mov $3, %ecx
ma1:    mov $SRC, %esi
ma2:    mov $DST, %edi
ma3:    rep movsb
ma4:    mov $3, %ecx
ma5:    loop ma5
ma6:    pushf
ma7:    pop %edx
ma8:    nop
ma9:    hlt
mixed_x: .long 13, ma1, ma2, ma3, ma3, ma3, ma4, ma5, ma5, ma5, ma6, ma7, ma8, ma9

# --- getting past a REP or LOOP instruction, without TF

# DR3 on the instruction after a REP MOVSB: the breakpoint fault comes there, the REP retired once.
dr3_rep: mov $5, %ecx
        mov $SRC, %esi
        mov $DST, %edi
        rep movsb
dr3_at: nop
        hlt
dr3_rep_x: .long 1, dr3_at

# The emulated step: STI before an MMX instruction with IF clear and a self-interrupt pending.
emulated: movl $0x1FF, APIC+0xF0
        cli
        movl $0x40050, APIC+0x300
        sti
        paddb %mm0, %mm1
em_at:  nop
        hlt
emulated_x: .long 1, em_at

# A ring-3 instruction stepped through a trampoline frame: IRET to ring 3 with TF set.
ring3_one:
        pushl $0x23
        pushl $0xA000
        pushl $0x302
        pushl $0x1B
        pushl $r3_insn
        iret
r3_insn: inc %eax
r3_next: inc %eax
        jmp r3_next
ring3_one_x: .long 1, r3_next

# --- counting: a mix of instructions that ends in HLT
mix:    mov $SRC, %esi
        mov $DST, %edi
        mov $40, %ecx
        cld
        rep movsb
        mov $7, %ecx
        mov $0x11, %eax
        std
        rep stosw
        cld
        mov $0x12345678, %ebx
        mov $5, %ecx
1:      rol $3, %ebx
        imul $7, %ebx, %edx
        add %edx, %eax
        mov %eax, DST+0x40(,%ecx,4)
        loop 1b
        mov $DST, %edi
        mov $0x4D, %al
        mov $64, %ecx
        repne scasb
        pushf
        pop %edx
        xor %edx, %edx
        mov $1000, %eax
        mov $7, %ecx
        div %ecx
        bsf %eax, %esi
        bswap %edx
        hlt
mix_x:  .long 0

# A long REP MOVSD (ECX given by the test), then HLT.
rep_long: mov $0x100000, %esi
        mov $0x200000, %edi
        cld
        rep movsl
        hlt
rep_long_x: .long 0

# A REP MOVSD across a page the handler maps: 2048 dwords from 0x300000 to 0x400000 - 0x1000.
pf_movsd: mov $0x300000, %esi
        mov $0x3FF000, %edi
        mov $2048, %ecx
        cld
pf_at:  rep movsl
        hlt
pf_movsd_x: .long 0

# --- faults: each list is (after its count) the vector, error code, the EIP the handler sees and
# CR2 (0xFFFFFFFF: any)
f_de:   xor %edx, %edx
        mov $1, %eax
        xor %ecx, %ecx
fde_at: divl %ecx
        hlt
f_de_x: .long 4, 0, 0, fde_at, 0xFFFFFFFF

f_idiv: mov $0xFFFFFFFF, %edx
        mov $0x80000000, %eax
        mov $-1, %ecx
fidiv_at: .byte 0x3E        # a prefix: the fault's EIP is the instruction's first byte
        idivl %ecx
        hlt
f_idiv_x: .long 4, 0, 0, fidiv_at, 0xFFFFFFFF

f_int3: nop
        int3
fint3_next: hlt
f_int3_x: .long 4, 3, 0, fint3_next, 0xFFFFFFFF

f_ud:   nop
fud_at: .byte 0x0F, 0x0B
        hlt
f_ud_x: .long 4, 6, 0, fud_at, 0xFFFFFFFF

f_lock: nop
flock_at: .byte 0xF0, 0x01, 0xC8    # LOCK on a register operand
        hlt
f_lock_x: .long 4, 6, 0, flock_at, 0xFFFFFFFF

# With CR0.TS set by the test.
f_nm:   nop
fnm_at: paddb %mm0, %mm1
        hlt
f_nm_x: .long 4, 7, 0, fnm_at, 0xFFFFFFFF

# In ring 3 with IOPL 0.
f_cli:  nop
fcli_at: cli
        hlt
f_cli_x: .long 4, 13, 0, fcli_at, 0xFFFFFFFF

f_hlt:  nop
fhlt_at: hlt
f_hlt_x: .long 4, 13, 0, fhlt_at, 0xFFFFFFFF

# In ring 3 with CR4.TSD set by the test.
f_rdtsc: nop
frdtsc_at: rdtsc
        hlt
f_rdtsc_x: .long 4, 13, 0, frdtsc_at, 0xFFFFFFFF

# 0x500000 is not mapped: the fault comes in the REP's third iteration.
f_pf_rep: mov $0x4FFFF8, %edi
        mov $5, %ecx
        xor %eax, %eax
        cld
fpfrep_at: rep stosl
        hlt
f_pf_rep_x: .long 4, 14, 2, fpfrep_at, 0x500000

# An instruction whose bytes run into the unmapped page.
f_pf_fetch: jmp fpffetch_go
fpffetch_go: mov $0x4FFFFE, %eax
        jmp *%eax
f_pf_fetch_x: .long 4, 14, 0, 0x4FFFFE, 0x500000

# INT 0x40 from ring 3 to a ring-0 gate whose stack (TSS ESP0 0x501000, set by the test) is
# unmapped: the page fault of the gate's pushes, at the INT (taken by a task gate).
f_pf_gate: nop
fpfgate_at: int $0x40
        hlt
f_pf_gate_x: .long 4, 14, 2, fpfgate_at, 0x500FEC

# A data segment load of a selector past the GDT's limit.
f_gp_sel: mov $0x3F8, %eax
fgpsel_at: mov %eax, %ds
        hlt
f_gp_sel_x: .long 4, 13, 0x3F8, fgpsel_at, 0xFFFFFFFF

# A not-present data segment (GDT entry 8).
f_np:   mov $0x40, %eax
fnp_at: mov %eax, %es
        hlt
f_np_x: .long 4, 11, 0x40, fnp_at, 0xFFFFFFFF

# In ring 3: a stack access past the limit of a small ring-3 stack segment (GDT entry 9, given
# by the test, limit 0xFFF).
f_ss:   mov $0x4B, %eax
        mov %eax, %ss
        mov $0x2000, %esp
fss_at: push %eax
        hlt
f_ss_x: .long 4, 12, 0, fss_at, 0xFFFFFFFF

# A task switch into a task-state segment whose limit is too small (set by the test).
f_ts:   nop
fts_at: lcall $0x58, $0
        hlt
f_ts_x: .long 4, 10, 0x58, fts_at, 0xFFFFFFFF

# A divide error whose gate is not present, then the double fault (its gate given by the test).
f_df:   xor %ecx, %ecx
fdf_at: divl %ecx
        hlt
f_df_x: .long 4, 8, 0, fdf_at, 0xFFFFFFFF
