# The kernel's guest image "\Ntoskrnl", linked at 0x80480000: the routines the transport finds
# by name or by their bytes. The image begins with its header (signature, link base, size, the
# export table); exports are pairs of name and address, ended by a zero pair.
        .code32
        .text
        .globl _start
_start:
        .ascii "VXIM"
        .long _start, image_end - _start, exports, 0

# RtlQueryRegistryValues(relativeTo, path, table, context, environment): the registry is the
# host kernel's; a guest caller is told so.
        .balign 16
RtlQueryRegistryValues:
        mov $0xC0000002, %eax
        ret $20

# ProbeForWrite(address, length, alignment): an empty range passes; a misaligned one fails with
# EAX = STATUS_DATATYPE_MISALIGNMENT, an aligned one with 0.
        .balign 16
ProbeForWrite:
        mov 8(%esp), %eax
        push %esi
        test %eax, %eax
        push %edi
        jz 9f
        mov 0x14(%esp), %ecx
        mov 0xC(%esp), %esi
        dec %ecx
        .byte 0x85, 0xCE                # test %ecx, %esi
        jnz 1f
        xor %eax, %eax
        jmp 9f
1:      mov $0x80000002, %eax
        jmp 9f
        .org ProbeForWrite - _start + 81, 0xCC
9:      pop %edi
        pop %esi
        ret $12

# KeSetSwapContextNotifyRoutine(routine): not given in this kernel.
        .balign 16
KeSetSwapContextNotifyRoutine:
        mov $0xC0000002, %eax
        ret $4

# Builds the block the collecting routine gives: 64 bytes counting down from 64, its word.
        .balign 16
collect_init:
        push %edi
        push %ecx
        mov $block_data, %edi
        mov $64, %ecx
1:      mov %cl, (%edi)
        inc %edi
        dec %ecx
        jnz 1b
        movl $64, block_length
        movl $0x5EED1234, block_word
        movl $block_data, block_lo
        movl $0, block_hi
        pop %ecx
        pop %edi
        ret $16

# collect(buffer, length pointer, word pointer): builds its block on the first call, stores the
# word (when asked), and copies the block when the buffer holds it (0), else stores the length
# it needs (STATUS_BUFFER_TOO_SMALL).
        .balign 16
collect:
        cmpb $0, collected
        push %ebx
        push %esi
        push %edi
        jnz 1f
        push $name_a
        push $name_b
        push $name_c
        push $name_d
        call collect_init
        movb $1, collected
1:      mov 0x18(%esp), %eax
        test %eax, %eax
        jz 2f
        mov block_word, %ecx
        mov %ecx, (%eax)
2:      mov 0x14(%esp), %ebx
        mov block_length, %edx
        cmp %edx, (%ebx)
        jb 4f
        mov block_lo, %eax
        mov block_hi, %ecx
        .byte 0x8B, 0xF0                # mov %eax, %esi
        .byte 0x0B, 0xF1                # or %ecx, %esi
        jz 3f
        push $1
        push %edx
        push %ecx
        push %eax
        call copy_out
        mov %edx, (%ebx)
        xor %eax, %eax
        jmp 5f
        .org collect - _start + 152, 0xCC
3:      movl $0, (%ebx)
        xor %eax, %eax
        jmp 5f
        .org collect - _start + 193, 0xCC
4:      mov %edx, (%ebx)
        mov $0xC0000023, %eax
5:      pop %edi
        pop %esi
        pop %ebx
        ret $12

# copy_out(block, high word, length, 1): the block into the caller's buffer (collect's first
# argument, 0x24 above this routine's return address).
copy_out:
        push %esi
        push %edi
        push %ecx
        push %eax
        mov 20(%esp), %esi
        mov 0x34(%esp), %edi
        mov 28(%esp), %ecx
        test %ecx, %ecx
        jz 2f
1:      mov (%esi), %al
        mov %al, (%edi)
        inc %esi
        inc %edi
        dec %ecx
        jnz 1b
2:      pop %eax
        pop %ecx
        pop %edi
        pop %esi
        ret $16

        .balign 4
exports:
        .long n_rqrv, RtlQueryRegistryValues
        .long n_pfw, ProbeForWrite
        .long n_kss, KeSetSwapContextNotifyRoutine
        .long 0, 0
n_rqrv: .asciz "RtlQueryRegistryValues"
n_pfw:  .asciz "ProbeForWrite"
n_kss:  .asciz "KeSetSwapContextNotifyRoutine"
name_a: .asciz "a"
name_b: .asciz "b"
name_c: .asciz "c"
name_d: .asciz "d"
collected: .byte 0
        .balign 4
block_length: .long 0
block_word:   .long 0
block_lo:     .long 0
block_hi:     .long 0
block_data:   .fill 64, 1, 0
image_end:
