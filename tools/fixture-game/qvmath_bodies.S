/* The look-alike libQVMath.dll's 4x4 matrix product 0x10019520 and inverse 0x1001B540 (both
 * thiscall, popping two stack arguments), and its skinning routines (qvmath_skin_bodies.S),
 * computed with the x87 unit in the engine's operand
 * order and precision. The same bodies are laid down twice: at the linked addresses, and
 * 0x40000 higher as an unregistered copy that always runs as guest code. Position
 * independent (data is addressed from the image base each body takes from its own address),
 * so the bytes need no relocation. This .text starts the image's .text at RVA 0x1000, so each
 * .org below is an RVA less 0x1000. Data the bodies read (image offsets): 0x29214 and 0x29218
 * the addresses of the success and failure result dwords; 0x29300 the float 2^-126. */
        .text
        .globl _qvmath_bodies
_qvmath_bodies:

        .set OK_OFF, 0x29214
        .set FAIL_OFF, 0x29218
        .set TINY_OFF, 0x29300

.macro GETBASE reg
        call 91f
91:     popl \reg
        subl $(91b - _qvmath_bodies + 0x1000), \reg
.endm

/* out[o] = ((B[b1]*A[a1] + B[b2]*A[a2]) + B[b3]*A[a3]) + B[b4]*A[a4]; A at eax, B at edx */
.macro EL o, b1, a1, b2, a2, b3, a3, b4, a4, out
        flds 4*(\b1)(%edx)
        fmuls 4*(\a1)(%eax)
        flds 4*(\b2)(%edx)
        fmuls 4*(\a2)(%eax)
        faddp
        flds 4*(\b3)(%edx)
        fmuls 4*(\a3)(%eax)
        faddp
        flds 4*(\b4)(%edx)
        fmuls 4*(\a4)(%eax)
        faddp
        fstps 4*(\o)\out
.endm
.macro PRODUCT out
        .irp j, 0, 1, 2, 3
        EL \j, 12+\j, 3, 8+\j, 2, \j, 0, 4+\j, 1, \out
        .endr
        .irp j, 0, 1, 2, 3
        EL 4+\j, 12+\j, 7, 4+\j, 5, 8+\j, 6, \j, 4, \out
        .endr
        .irp j, 0, 1, 2, 3
        EL 8+\j, 8+\j, 10, \j, 8, 4+\j, 9, 12+\j, 11, \out
        .endr
        .irp j, 0, 1, 2, 3
        EL 12+\j, 12+\j, 15, 4+\j, 13, 8+\j, 14, \j, 12, \out
        .endr
.endm

/* Temporaries of the inverse, from ebp: the 18 rounded minors, the 16 rounded cofactors. */
        .set G, 0
        .set C, 80
        .set FRAME, 144
/* dst = (s[a]*m[b] - s[c]*m[d]) rounded: first product minus second */
.macro MINOR g, a, b, c, d
        flds 4*\c(%esi)
        fmuls 4*\d(%esi)
        flds 4*\a(%esi)
        fmuls 4*\b(%esi)
        fsub %st(1), %st
        fstp %st(1)
        fstps G+4*(\g-1)(%ebp)
.endm
/* st0 = the value at a (s index when kind s, minor number when kind g) */
.macro LOADV kind, n
  .ifc \kind, s
        flds 4*\n(%esi)
  .else
        flds G+4*(\n-1)(%ebp)
  .endif
.endm
.macro MULV kind, n
  .ifc \kind, s
        fmuls 4*\n(%esi)
  .else
        fmuls G+4*(\n-1)(%ebp)
  .endif
.endm
/* st0 = (p1 - p2) + p3, each p the product of two operands in the order given */
.macro COF k1, n1, k2, n2, k3, n3, k4, n4, k5, n5, k6, n6
        LOADV \k3, \n3
        MULV \k4, \n4
        LOADV \k1, \n1
        MULV \k2, \n2
        fsub %st(1), %st
        fstp %st(1)
        LOADV \k5, \n5
        MULV \k6, \n6
        faddp
.endm
.macro KEEP c
        fstps C+4*(\c-1)(%ebp)
.endm
/* keeps the unrounded value on the stack (e1..e4 stay there until the determinant) */
.macro KEEPE c
        fld %st(0)
        fstps C+4*(\c-1)(%ebp)
.endm
/* out[o] = (+-c) * inv rounded, inv in st1 */
.macro OUT o, c, neg
        flds C+4*(\c-1)(%ebp)
  .if \neg
        fchs
  .endif
        fmul %st(1), %st
        fstps 4*\o(%ecx)
.endm

#include "qvmath_skin_bodies.S"

.macro BODIES d, sfx
        .org \d + 0x9520 - 0x1000
multiply\sfx:
        movl 4(%esp), %eax
        movl 8(%esp), %edx
        cmpl %eax, %ecx
        je 1f
        cmpl %edx, %ecx
        je 1f
        PRODUCT (%ecx)
        addl $48, %edx
        ret $8
1:      subl $64, %esp
        PRODUCT (%esp)
        xorl %eax, %eax
2:      movl (%esp,%eax,4), %edx
        movl %edx, (%ecx,%eax,4)
        incl %eax
        cmpl $14, %eax
        jne 2b
        movl 56(%esp), %edx
        movl %edx, 56(%ecx)
        movl 60(%esp), %eax
        movl %eax, 60(%ecx)
        addl $64, %esp
        ret $8

        .org \d + 0xB540 - 0x1000
invert\sfx:
        pushl %ebx
        pushl %esi
        pushl %edi
        pushl %ebp
        leal 16(%esp), %edi        /* the entry ESP */
        subl %ecx, %edi
        subl $64, %edi             /* edi = entry ESP - destination - 64 */
        movl 24(%esp), %esi        /* source */
        subl $FRAME, %esp
        movl %esp, %ebp
        MINOR 1, 11, 6, 10, 7
        MINOR 2, 11, 5, 9, 7
        MINOR 3, 10, 5, 9, 6
        MINOR 4, 14, 5, 13, 6
        MINOR 5, 14, 4, 6, 12
        MINOR 6, 13, 4, 5, 12
        MINOR 7, 14, 9, 10, 13
        MINOR 8, 14, 8, 10, 12
        MINOR 9, 13, 8, 9, 12
        MINOR 10, 15, 10, 14, 11
        MINOR 11, 15, 8, 11, 12
        MINOR 12, 15, 6, 14, 7
        MINOR 13, 15, 4, 7, 12
        MINOR 14, 11, 4, 7, 8
        MINOR 15, 9, 4, 5, 8
        MINOR 16, 15, 9, 11, 13
        MINOR 17, 15, 5, 13, 7
        MINOR 18, 10, 4, 6, 8
        COF s,1,g,1, s,2,g,2, s,3,g,3
        KEEP 1
        COF s,0,g,4, s,1,g,5, s,2,g,6
        KEEP 2
        COF g,7,s,0, g,8,s,1, g,9,s,2
        KEEP 3
        COF g,10,s,0, g,11,s,2, g,8,s,3
        KEEP 4
        COF s,0,g,12, s,2,g,13, s,3,g,5
        KEEP 5
        COF g,7,s,4, s,5,g,8, s,6,g,9
        KEEPE 6
        COF s,0,g,2, s,1,g,14, s,3,g,15
        KEEP 7
        COF g,10,s,1, g,16,s,2, g,7,s,3
        KEEP 8
        COF g,16,s,0, g,11,s,1, g,9,s,3
        KEEP 9
        COF s,1,g,12, s,2,g,17, s,3,g,4
        KEEP 10
        COF g,16,s,4, s,5,g,11, s,7,g,9
        KEEPE 11
        COF s,0,g,1, s,2,g,14, s,3,g,18
        KEEP 12
        COF s,0,g,17, s,1,g,13, s,3,g,6
        KEEP 13
        COF s,0,g,3, s,1,g,18, s,2,g,15
        KEEP 14
        COF g,10,s,4, s,6,g,11, s,7,g,8
        KEEPE 15
        COF g,10,s,5, g,16,s,6, g,7,s,7
        KEEPE 16
        /* det = ((e3 * -s1 + s0 * e4) + s2 * e2) - s3 * e1, with [e4, e3, e2, e1] on the stack */
        flds 4*1(%esi)
        fchs
        fmul %st(2), %st
        flds 4*0(%esi)
        fmul %st(2), %st
        faddp
        flds 4*2(%esi)
        fmul %st(4), %st
        faddp
        flds 4*3(%esi)
        fmul %st(5), %st
        fxch
        fsub %st(1), %st
        fstp %st(1)
        fstp %st(1)
        fstp %st(1)
        fstp %st(1)
        fstp %st(1)                /* st0 = det */
        fld %st(0)
        fstps (%ebp)               /* d, over g1 (no longer needed) */
        flds (%ebp)
        fabs
        GETBASE %ebx
        fcomps TINY_OFF(%ebx)      /* C0 when |d| < 2^-126, C3 when equal */
        fnstsw %ax
        testb $0x01, %ah
        jnz 3f
        fld1
        fdivp                      /* st0 = 1 / det */
        OUT 0, 16, 0
        OUT 1, 8, 1
        OUT 2, 10, 0
        OUT 3, 1, 1
        OUT 4, 15, 1
        OUT 5, 4, 0
        OUT 6, 5, 1
        OUT 7, 12, 0
        OUT 8, 11, 0
        OUT 9, 9, 1
        OUT 10, 13, 0
        OUT 11, 7, 1
        OUT 12, 6, 1
        OUT 13, 3, 0
        OUT 14, 2, 1
        OUT 15, 14, 0
        fstp %st(0)
        movl FRAME+20(%esp), %eax  /* the result dword's address */
        movl OK_OFF(%ebx), %ecx
        movl (%ecx), %ecx          /* v */
        movl %ecx, (%eax)
        movl %edi, %edx
        jmp 4f
3:      fstp %st(0)
        movl FRAME+20(%esp), %eax
        movl FAIL_OFF(%ebx), %ecx  /* a */
        movl (%ecx), %edx          /* v */
        movl %edx, (%eax)
4:      addl $FRAME, %esp
        popl %ebp
        popl %edi
        popl %esi
        popl %ebx
        ret $8
        SKIN \d, \sfx
.endm
        BODIES 0x10000, _math
        BODIES 0x50000, _copy
