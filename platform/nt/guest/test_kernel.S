# A kernel-mode guest image for the runtime's tests, linked at 0x80400000: its export "add"
# returns the sum of its two stack arguments.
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
        .balign 4
exports:
        .long n_add, add
        .long 0, 0
n_add:  .asciz "add"
image_end:
