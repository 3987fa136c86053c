/* The look-alike Vordo.exe's natively answered routines: the immediate-mode vertex
 * builder's addVertex 0x5840A0 (thiscall, ECX = the builder, +4 the 3 position dwords, +8 the
 * 2 texture-coordinate dwords, +12 the colour dword, popping all three; copy at 0x9F0100),
 * and the storage device check 0x4AEE50
 * (thiscall, ECX = the device object). Its entry saves ECX, ESI and EDI, copies ECX to ESI
 * and spins to let a console storage device settle (a countdown, counted at 0x9F8020); from
 * 0x4AEE86 on it records what it finds (ESI, the three saved dwords, the return address at
 * 0x9F8000, a call count at 0x9F8014), answers 1 and returns. The unregistered copy, always
 * run as guest code, lies at 0x9F0000 (its resume point at 0x9F0036). Position independent:
 * the bodies take the image base from their own address. This .text starts at the image's
 * RVA 0x1000 (linked 0x401000), so each .org below is a linked address less 0x401000; only
 * the routines' own ranges are laid into the look-alike image. */
        .text
        .globl _vordo_bodies
_vordo_bodies:
        .set LINKED, 0x400000
        .set RECORD, 0x9F8000
        .set SPINS, 0x9F8020

.macro GETBASE reg
        call 91f
91:     popl \reg
        subl $(91b - _vordo_bodies + 0x1000), \reg
.endm

.macro DEVICE_CHECK at
        .org \at - 0x401000, 0x90
        pushl %ecx
        pushl %esi
        pushl %edi
        movl %ecx, %esi
        GETBASE %edx
        incl SPINS - LINKED(%edx)
        movl $0x40000, %ecx
1:      decl %ecx
        jnz 1b
        .org \at + 0x36 - 0x401000, 0x90
        GETBASE %edx
        movl %esi, RECORD - LINKED(%edx)
        movl (%esp), %eax
        movl %eax, RECORD + 4 - LINKED(%edx)
        movl 4(%esp), %eax
        movl %eax, RECORD + 8 - LINKED(%edx)
        movl 8(%esp), %eax
        movl %eax, RECORD + 12 - LINKED(%edx)
        movl 12(%esp), %eax
        movl %eax, RECORD + 16 - LINKED(%edx)
        incl RECORD + 20 - LINKED(%edx)
        movl $1, %eax
        popl %edi
        popl %esi
        popl %ecx
        ret
.endm

.macro ADD_VERTEX at
        .org \at - 0x401000, 0x90
        pushl %esi
        pushl %edi
        movl %ecx, %esi
        movl 20(%esi), %eax
        addl 32(%esi), %eax
        incl %eax
        cmpl 12(%esi), %eax
        jl 1f
        movl 32(%esi), %eax        /* full: nothing written */
        jmp 3f
1:      incl 32(%esi)
        movl 40(%esi), %edi
        movl 12(%esp), %edx
        movl (%edx), %ecx
        movl %ecx, (%edi)
        movl 4(%edx), %ecx
        movl %ecx, 4(%edi)
        movl 8(%edx), %ecx
        movl %ecx, 8(%edi)
        movl 36(%esi), %eax
        testl %eax, %eax
        jle 2f
        movl 48(%esi), %edi
        movl 16(%esp), %edx
        movl (%edx), %ecx
        movl %ecx, (%edi)
        movl 4(%edx), %ecx
        movl %ecx, 4(%edi)
2:      movl 44(%esi), %edi
        movl 20(%esp), %ecx
        movl %ecx, (%edi)
        movl 72(%esi), %ecx
        addl %ecx, 40(%esi)
        movl 100(%esi), %ecx
        addl %ecx, 44(%esi)
        movl 36(%esi), %eax
        testl %eax, %eax
        jle 3f
        movl 128(%esi), %eax
        addl %eax, 48(%esi)
3:      movl %esi, %ecx
        popl %edi
        popl %esi
        ret $12
.endm

        DEVICE_CHECK 0x4AEE50
        ADD_VERTEX 0x5840A0
        DEVICE_CHECK 0x9F0000
        ADD_VERTEX 0x9F0100
