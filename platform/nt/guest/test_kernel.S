# A kernel-mode guest image for the runtime's tests, linked at 0x80400000: "add" returns the sum
# of its two stack arguments; "masked" runs a long stretch with interrupts off (phase 1), then
# turns them on (phase 2 after the STI) and counts for ever.
        .code32
        .text
        .globl _start
_start:
        .ascii "VXIM"
        .long _start, image_end - _start, exports, 0
add:
        mov 4(%esp), %eax
        add 8(%esp), %eax
        ret $8
masked:
        cli
        movl $1, phase
        mov $5000000, %ecx
1:      dec %ecx
        jnz 1b
        sti
        movl $2, phase
2:      incl count
        jmp 2b
        .balign 4
phase:  .long 0
count:  .long 0
exports:
        .long n_add, add
        .long n_masked, masked
        .long n_phase, phase
        .long n_count, count
        .long 0, 0
n_add:  .asciz "add"
n_masked: .asciz "masked"
n_phase: .asciz "phase"
n_count: .asciz "count"
image_end:
