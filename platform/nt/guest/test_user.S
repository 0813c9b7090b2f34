# A user program for the runtime's tests, linked at 0x00400000: prints its line through system
# service 0, then ends with code 7 through service 1. Started at the header's sixth word instead
# of its entry (the fifth), it writes kernel memory and is ended by the fault; at the seventh or
# eighth it asks to print kernel memory, or a line too long, and ends with the service's answer.
        .code32
        .text
        .globl _start
_start:
        .ascii "VXIM"
        .long _start, image_end - _start, 0
        .long entry, faulting, kernel_text, long_text
entry:
        mov $0, %eax
        mov $text, %edx
        mov $text_end - text, %ecx
        int $0x2E
        mov %eax, result
        mov $1, %eax
        mov $7, %edx
        int $0x2E
        hlt
faulting:
        movl $1, 0x80100000
        hlt
kernel_text:
        mov $0, %eax
        mov $0x80030000, %edx
        mov $16, %ecx
        int $0x2E
        mov %eax, %edx
        mov $1, %eax
        int $0x2E
        hlt
long_text:
        mov $0, %eax
        mov $text, %edx
        mov $1000, %ecx
        int $0x2E
        mov %eax, %edx
        mov $1, %eax
        int $0x2E
        hlt
result: .long 0xFFFFFFFF
text:   .ascii "hello from ring 3"
text_end:
image_end:
