/* The look-alike libQVGfx.dll's vertex colour swizzle 0x10046CE0 (thiscall, ECX = the vertex
 * buffer, +4 the range descriptor, +8 flags, popping both): for a descriptor of kind 2 it
 * exchanges bytes 0 and 2 of the colour dword of every vertex in the range, then updates the
 * buffer's state byte (+96) and decrements its counter byte (+104); EAX is kept. The same body
 * lies 0x20000 lower as an unregistered copy. This .text starts the image's .text at RVA
 * 0x1000, so each .org below is an RVA less 0x1000. */
        .text
        .globl _qvgfx_bodies
_qvgfx_bodies:

.macro SWIZZLE d, sfx
        .org \d + 0x46CE0 - 0x1000
swizzle\sfx:
        pushl %eax
        pushl %ebx
        pushl %esi
        pushl %edi
        movl %ecx, %esi            /* the buffer */
        movl 20(%esp), %edx        /* the descriptor */
        cmpl $2, 4(%edx)
        jne 2f
        movl 12(%edx), %ecx        /* vertices */
        testl %ecx, %ecx
        jz 2f
        movzbl 56(%esi), %ebx      /* stride */
        movl 8(%edx), %edi
        imull %ebx, %edi           /* first vertex x stride */
        movl 8(%esi), %edx
        addl 80(%edx), %edi        /* + the data base */
        movzbl 59(%esi), %edx
        addl %edi, %edx            /* + the colour offset */
1:      movb (%edx), %al
        movb 2(%edx), %ah
        movb %ah, (%edx)
        movb %al, 2(%edx)
        addl %ebx, %edx
        decl %ecx
        jnz 1b
2:      movb 104(%esi), %al
        decb %al
        testb $1, 24(%esp)
        jnz 4f
        movb 96(%esi), %ah
        testb $2, 24(%esp)
        jz 3f
        orb $2, %ah
        jmp 5f
3:      orb $1, %ah
5:      movb %ah, 96(%esi)
4:      movb %al, 104(%esi)
        movl %esi, %ecx
        popl %edi
        popl %esi
        popl %ebx
        popl %eax
        ret $8
.endm

        SWIZZLE -0x20000, _copy
        SWIZZLE 0, _gfx
