# Short guest programs for the processor's tests, linked at 0x20000. The image starts with a
# table of the addresses below, in this order; the tests name them by index. Faults and
# interrupts the tests do not handle themselves reach `common`, which records the vector, the
# error code, CR2 and the return frame at 0x5000 and halts.
        .code32
        .text
        .globl _start
_start:
        .long stubs, common, loop4002, loop_n, paging_map4k, paging_map4m, paging_selfmap
        .long read_500000, write_500000, write_150000, read_150000, fetch_500000, user_fetch_150000
        .long int_40, int_handler, ring3_int41, ring_handler, load_ds_eax, task_gate_81, task_body
        .long call_task_58, call_busy_28, apic_self, apic_handler, apic_tpr, apic_nested, apic_h60, apic_h70
        .long perf_arm, perf_nops, tsc_rate, rdtsc_only, rdmsr_ecx, call_bound, tsc_routine, tsc_caller
        .long int_97_loop, hlt_only, int3_only, insns, ports, ring3_loop, jmp_task_58, system_insns, out_loop
        .long rep_loop

        .equ REC, 0x5000            # vector, error code, CR2, EIP, CS, count
        .equ APIC, 0xFEE00000

# 256 stubs of 16 bytes: push the vector, go to common.
        .balign 16
stubs:
        .set vec, 0
        .rept 256
        .balign 16
        pushl $vec
        jmp common
        .set vec, vec+1
        .endr

common:
        push %eax
        mov 4(%esp), %eax
        mov %eax, REC
        incl REC+20
        mov %cr2, %eax
        mov %eax, REC+8
        mov 4(%esp), %eax
        cmp $8, %eax
        je 1f
        cmp $10, %eax
        jb 2f
        cmp $14, %eax
        jbe 1f
        cmp $17, %eax
        je 1f
2:      movl $0xFFFFFFFF, REC+4
        mov 8(%esp), %eax
        mov %eax, REC+12
        mov 12(%esp), %eax
        mov %eax, REC+16
        hlt
1:      mov 8(%esp), %eax
        mov %eax, REC+4
        mov 12(%esp), %eax
        mov %eax, REC+12
        mov 16(%esp), %eax
        mov %eax, REC+16
        hlt

# 3 + 666 x 6 + 2 + 1 = 4002 instructions, the last a HLT.
loop4002:
        mov $666, %ecx
        xor %eax, %eax
        mov $0x200000, %edi
1:      add %ecx, %eax
        mov %eax, (%edi)
        add $4, %edi
        and $0x20FFFF, %edi
        dec %ecx
        jnz 1b
        nop
        nop
        hlt

# The same loop for ECX iterations (set by the caller), endless when ECX is 0 at the start.
loop_n:
        xor %eax, %eax
        mov $0x200000, %edi
1:      add %ecx, %eax
        mov %eax, (%edi)
        add $4, %edi
        and $0x20FFFF, %edi
        dec %ecx
        jnz 1b
        hlt

paging_map4k:
        movl $0x11223344, 0x400000
        mov 0x400000, %eax
        hlt
paging_map4m:
        mov 0x820000, %eax
        movl $0x55667788, 0x830000
        hlt
paging_selfmap:
        mov 0xC0000080, %eax
        hlt
read_500000:
        mov 0x500000, %eax
        hlt
write_500000:
        movl $1, 0x500000
        hlt
write_150000:
        movl $0xABCD, 0x150000
        mov $1, %esi
        int3
read_150000:
        mov 0x150000, %eax
        int3
fetch_500000:
        jmp 0x500000
user_fetch_150000:
        jmp 0x150000

int_40:
        sti
        int $0x40
        pushf
        pop %ecx
        hlt
int_handler:
        pushf
        pop %ebx
        mov (%esp), %edx
        iret

# At ring 3: up to ring 0 through ESP0 and back.
ring3_int41:
        mov %esp, %ebp
        int $0x41
        mov %cs, %eax
        mov %ss, %ecx
        int3
ring_handler:
        mov %esp, %esi
        mov 12(%esp), %edi
        mov %cs, %edx
        iret

load_ds_eax:
        mov %eax, %ds
        hlt

task_gate_81:
        mov $7, %ebx
        int $0x81
        pushf
        pop %edx
        hlt
task_body:
        mov $0x1234, %eax
        pushf
        pop %ecx
        str %esi
        iret
        jmp task_body

call_task_58:
        mov $9, %ebx
        lcall $0x58, $0
        pushf
        pop %edx
        hlt
call_busy_28:
        lcall $0x28, $0
        hlt

# Local APIC: a self-interrupt held while IF is 0, taken at the next boundary once it is 1.
apic_self:
        movl $0x1FF, APIC+0xF0
        cli
        movl $0x40050, APIC+0x300
        nop
        mov 0x5100, %eax
        sti
        nop
        mov 0x5100, %ebx
        hlt
apic_handler:
        incl 0x5100
        push %ecx
        mov 4(%esp), %ecx
        mov %ecx, 0x5104
        pop %ecx
        movl $0, APIC+0xB0
        iret
apic_tpr:
        movl $0x1FF, APIC+0xF0
        movl $0x50, APIC+0x80
        sti
        movl $0x40050, APIC+0x300
        nop
        mov 0x5100, %eax
        movl $0x40, APIC+0x80
        nop
        mov 0x5100, %ebx
        hlt
apic_nested:
        movl $0x1FF, APIC+0xF0
        sti
        movl $0x40060, APIC+0x300
        nop
        hlt
apic_h60:
        sti
        movl $0x40070, APIC+0x300
        nop
        movl $0, APIC+0xB0
        mov APIC+0x130, %eax
        mov %eax, 0x520C
        iret
apic_h70:
        mov APIC+0x130, %eax
        mov %eax, 0x5204
        movl $0, APIC+0xB0
        mov APIC+0x130, %eax
        mov %eax, 0x5208
        iret

# Counters: ESI = -N for counter 0, then counter 1 and counter 0 armed, then NOPs.
perf_arm:
        movl $0x1FF, APIC+0xF0
        movl $0xCF, APIC+0x340
        sti
        mov $0xC1, %ecx
        mov %esi, %eax
        xor %edx, %edx
        wrmsr
        mov $0xC2, %ecx
        xor %eax, %eax
        wrmsr
        mov $0x187, %ecx
        mov $0x0200C0, %eax
        wrmsr
        mov $0x186, %ecx
        mov $0x5200C0, %eax
        wrmsr
perf_nops:
        .rept 200
        nop
        .endr
        hlt

tsc_rate:
        rdtsc
        mov %eax, %esi
        .rept 100
        nop
        .endr
        rdtsc
        sub %esi, %eax
        hlt
rdtsc_only:
        rdtsc
        mov %eax, %esi
        int3
rdmsr_ecx:
        rdmsr
        hlt

call_bound:
        mov $5, %eax
        mov $6, %ebx
        call 0x30000
        hlt

# A routine that reads the time-stamp counter into its 64-bit argument, as compilers lay it out.
tsc_routine:
        .byte 0x55, 0x8B, 0xEC, 0x51, 0x51, 0x50, 0x51, 0x52, 0x0F, 0x31, 0x89, 0x45, 0xFC, 0x89, 0x55, 0xF8
        .byte 0x5A, 0x59, 0x58, 0x8B, 0x45, 0x08, 0x8B, 0x4D, 0xFC, 0x89, 0x08, 0x8B, 0x4D, 0xF8, 0x89, 0x48
        .byte 0x04, 0xC9, 0xC2, 0x04, 0x00
tsc_caller:
        mov $0x11111111, %edx
        mov $0x22222222, %ebx
        push $0x6000
        call tsc_routine
        hlt

int_97_loop:
        int $0x97
        int $0x97
        hlt
hlt_only:
        hlt
int3_only:
        int3

# The core's instructions, each result stored at 0x7000 + 4 x its number.
insns:
        mov $0x7000, %edi
        mov $0x12345680, %eax
        movzbl %al, %ebx
        mov %ebx, (%edi)
        movsbl %al, %ebx
        mov %ebx, 4(%edi)
        mov $0x8001, %ecx
        movzwl %cx, %ebx
        mov %ebx, 8(%edi)
        movswl %cx, %ebx
        mov %ebx, 12(%edi)
        movl $0x11, 16(%edi)
        mov $0x22, %eax
        xchg %eax, 16(%edi)
        mov %eax, 20(%edi)
        mov $0xA, %eax
        mov $0xB, %ecx
        pushal
        xor %eax, %eax
        xor %ecx, %ecx
        popal
        mov %eax, 24(%edi)
        mov %ecx, 28(%edi)
        lea 0x10(%edi,%ecx,4), %eax
        mov %eax, 32(%edi)
        mov $0x1234FFFF, %eax
        add $1, %ax
        mov %eax, 36(%edi)
        mov $0x1234, %eax
        mov $0x56, %ah
        mov %eax, 40(%edi)
        mov $5, %eax
        neg %eax
        mov %eax, 44(%edi)
        not %eax
        mov %eax, 48(%edi)
        movl $0x1FF, 52(%edi)
        incb 52(%edi)
        mov $-1, %eax
        cmp $1, %eax
        jl 1f
        movl $0, 56(%edi)
        jmp 2f
1:      movl $1, 56(%edi)
2:      cmp $1, %eax
        jb 3f
        movl $2, 60(%edi)
        jmp 4f
3:      movl $3, 60(%edi)
4:      mov $0x38, %ax
        mov %ax, %fs
        movl $0x99, %fs:8
        mov 0x100008, %eax
        mov %eax, 64(%edi)
        mov %fs, %eax
        mov %eax, 68(%edi)
        push %fs
        pop %gs
        mov %gs, %eax
        mov %eax, 72(%edi)
        pushl 64(%edi)
        popl 76(%edi)
        sgdt 80(%edi)
        str %eax
        mov %eax, 88(%edi)
        push $7
        call 6f
        mov %eax, 92(%edi)
        mov $0x12345678, %eax
        mov %eax, %dr0
        mov %dr0, %ebx
        mov %ebx, 96(%edi)
        mov %cr0, %eax
        mov %eax, 100(%edi)
        mov $0xFFFFFFFF, %eax
        mov $0, %edx
        add $1, %eax
        adc $0, %edx
        mov %edx, 104(%edi)
        mov $0x0F, %al
        or $0xF0, %al
        movzbl %al, %eax
        mov %eax, 108(%edi)
        pushl $1
        popfl
        mov $0, %eax
        adc $0, %eax
        mov %eax, 112(%edi)
        ljmp $0x08, $5f
5:      movl $0x5A, 116(%edi)
        mov $0x55, %al
        sub $0x56, %al
        sbb %ebx, %ebx
        mov %ebx, 120(%edi)
        hlt
6:      push %ebp
        mov %esp, %ebp
        mov 8(%ebp), %eax
        inc %eax
        leave
        ret $4

# Port I/O: DX = port.
ports:
        in (%dx), %al
        mov %eax, %ebx
        in (%dx), %eax
        mov %eax, %ecx
        mov $0xA5, %al
        out %al, (%dx)
        mov $0x12345678, %eax
        out %eax, $0x80
        inw $0x40
        int3

# A loop at ring 3 (ECX iterations) that ends in INT3.
ring3_loop:
1:      dec %ecx
        jnz 1b
        int3

jmp_task_58:
        ljmp $0x58, $0

# LDT, descriptor-table and control-register instructions: ESI = an LDT selector in the GDT.
system_insns:
        lldt %si
        sldt %ebx
        mov $0x0C, %ax
        mov %ax, %es
        mov %es:0, %ecx
        sgdt 0x7100
        lgdt 0x7100
        sidt 0x7108
        lidt 0x7108
        mov $0x10, %ax
        mov %ax, %ds
        mov %cr0, %eax
        or $8, %eax
        mov %eax, %cr0
        clts
        mov %cr0, %edx
        mov $0x28, %ax
        ltr %ax
        hlt

# Endless: OUT of a rising EAX to port 0x80.
out_loop:
1:      out %eax, $0x80
        inc %eax
        jmp 1b

# Endless copies of 1 KB by REP MOVSD and fills of 1 KB by REP STOSB.
rep_loop:
1:      mov $0x100000, %esi
        mov $0x180000, %edi
        mov $256, %ecx
        cld
        rep movsl
        mov $0x1C0000, %edi
        mov $1024, %ecx
        xor %eax, %eax
        rep stosb
        jmp 1b
