# The guest workload, a kernel-mode guest image linked at 0x80440000. It changes a working set of
# 1024 dwords filled from a seed, and after every `iterations` changes it writes a record
# {sequence, hash of the working set, time stamp} through the system service the redirector
# names in `service` (EDX the buffer, ECX its length; the answer comes back in the buffer) and
# waits there until the record is answered. The time stamp is read through read_tsc, a routine
# of the form the kernel's image patching looks for. `spin` runs the same changes, hashes and
# time-stamp reads with no record, for the benchmarks.
        .code32
        .text
        .globl _start
_start:
        .ascii "VXIM"
        .long _start, image_end - _start, exports, 0

# Filled in by the redirector before the start.
        .balign 4
seed:       .long 0x6A09E667
service:    .long 0
iterations: .long 2048
# What the workload has done: records answered, answers that did not echo the record, and the
# failed service's status (0: none).
answered:   .long 0
mismatches: .long 0
failure:    .long 0

# read_tsc(out): the time-stamp counter into the 64-bit value at `out`.
        .balign 16
read_tsc:
        .byte 0x55, 0x8B, 0xEC, 0x51, 0x51, 0x50, 0x51, 0x52, 0x0F, 0x31, 0x89, 0x45
        .byte 0xFC, 0x89, 0x55, 0xF8, 0x5A, 0x59, 0x58, 0x8B, 0x45, 0x08, 0x8B, 0x4D
        .byte 0xFC, 0x89, 0x08, 0x8B, 0x4D, 0xF8, 0x89, 0x48, 0x04, 0xC9, 0xC2, 0x04
        .byte 0x00

# The working set from the seed, by the generator x := 1664525 x + 1013904223.
fill:
        push %edi
        mov seed, %eax
        mov %eax, state
        mov $working_set, %edi
        mov $1024, %ecx
1:      imul $1664525, %eax, %eax
        add $1013904223, %eax
        mov %eax, (%edi)
        add $4, %edi
        dec %ecx
        jnz 1b
        mov %eax, state
        pop %edi
        ret

# ECX changes: each draws the next value and folds it into the dword its top 10 bits pick.
change:
        push %ebx
        push %edi
        mov state, %eax
        mov $working_set, %edi
1:      imul $1664525, %eax, %eax
        add $1013904223, %eax
        mov %eax, %ebx
        shr $22, %ebx
        mov (%edi,%ebx,4), %edx
        xor %eax, %edx
        rol $5, %edx
        mov %edx, (%edi,%ebx,4)
        dec %ecx
        jnz 1b
        mov %eax, state
        pop %edi
        pop %ebx
        ret

# EAX := the working set's hash (FNV-1a over its dwords).
hash:
        push %esi
        mov $working_set, %esi
        mov $1024, %ecx
        mov $2166136261, %eax
1:      xor (%esi), %eax
        imul $16777619, %eax, %eax
        add $4, %esi
        dec %ecx
        jnz 1b
        pop %esi
        ret

# One record's worth of work: the changes, the hash and the time stamp into the record.
step:
        mov iterations, %ecx
        call change
        call hash
        mov %eax, record_hash
        push $record_tsc
        call read_tsc
        ret

main:
        mov $stack_top, %esp
        call fill
1:      call step
        incl sequence
        mov sequence, %eax
        mov %eax, buffer
        mov record_hash, %eax
        mov %eax, buffer + 4
        mov record_tsc, %eax
        mov %eax, buffer + 8
        mov record_tsc + 4, %eax
        mov %eax, buffer + 12
        mov service, %eax
        mov $buffer, %edx
        mov $buffer_end - buffer, %ecx
        int $0x2E
        test %eax, %eax
        jnz 3f
        incl answered
        mov buffer, %eax
        cmp sequence, %eax
        je 1b
        incl mismatches
        jmp 1b
# A refused record ends the workload: it idles from then on.
3:      mov %eax, failure
2:      sti
        hlt
        jmp 2b

spin:
        mov $stack_top, %esp
        call fill
1:      call step
        jmp 1b

        .balign 4
state:       .long 0
sequence:    .long 0
record_hash: .long 0
record_tsc:  .long 0, 0
# The record as the service takes it, and its answer in its place.
buffer:      .fill 32, 1, 0
buffer_end:
exports:
        .long n_main, main
        .long n_spin, spin
        .long n_seed, seed
        .long n_service, service
        .long n_iterations, iterations
        .long n_sequence, sequence
        .long n_answered, answered
        .long n_mismatches, mismatches
        .long n_failure, failure
        .long n_read_tsc, read_tsc
        .long 0, 0
n_main:       .asciz "main"
n_spin:       .asciz "spin"
n_seed:       .asciz "seed"
n_service:    .asciz "service"
n_iterations: .asciz "iterations"
n_sequence:   .asciz "sequence"
n_answered:   .asciz "answered"
n_mismatches: .asciz "mismatches"
n_failure:    .asciz "failure"
n_read_tsc:   .asciz "read_tsc"
        .balign 16
working_set: .fill 4096, 1, 0
        .fill 4096, 1, 0
stack_top:
image_end:
