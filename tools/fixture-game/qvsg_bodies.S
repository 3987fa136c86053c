/* The look-alike libQVSg.dll's attribute-stack routines (below) and its box-culling trio: the box-test driver 0x10047470, the corner
 * routine 0x10047570 and the corner classification 0x100478E0 (all cdecl), computed with the
 * x87 unit in the engine's operand order and precision, with the attribute look-up the driver
 * makes and the recomposition of its matrix when the cached attribute addresses are stale.
 * The same bodies are laid down twice: at the linked addresses, and 0x20000 lower as an
 * unregistered copy that always runs as guest code. Position independent: every data word is
 * addressed from the image base, which each body takes from its own address, so the bytes
 * need no relocation. This .text starts the image's .text at RVA 0x1000, so each .org below is
 * an RVA less 0x1000. Data the bodies read (image offsets): 0x77BA8 corner scale s, 0x14F4EC
 * guard-band factor g, 0x7BB0C guard-band reference r, 0x70314 and 0x70310 the descriptor
 * pointers of the two matrix attributes. */
        .text
        .globl _qvsg_bodies
_qvsg_bodies:

        .set S_OFF, 0x77BA8
        .set G_OFF, 0x14F4EC
        .set R_OFF, 0x7BB0C
        .set A1_OFF, 0x70314
        .set A2_OFF, 0x70310

/* reg = the image base */
.macro GETBASE reg
        call 91f
91:     popl \reg
        subl $(91b - _qvsg_bodies + 0x1000), \reg
.endm

/* st0 = m[8+c]*Pz + m[c]*Px + m[4+c]*Py + m[12+c] (m at edx, P at esi) */
.macro BASE c
        flds 32+4*\c(%edx)
        fmuls 8(%esi)
        flds 4*\c(%edx)
        fmuls (%esi)
        faddp
        flds 16+4*\c(%edx)
        fmuls 4(%esi)
        faddp
        fadds 48+4*\c(%edx)
.endm
.macro ROUND
        fstps (%esp)
        flds (%esp)
.endm
.macro TA c
        flds 4*\c(%edx)
        fmuls (%ebx)
.endm
.macro TB c
        flds 16+4*\c(%edx)
        fmuls 4(%ebx)
.endm
.macro TC c
        flds 32+4*\c(%edx)
        fmuls 8(%ebx)
.endm
/* With [s, tc, tb, ta, base] on the stack: the eight corner values of component c into edi. */
.macro EIGHT c
        fld %st(4)
        fstps 4*\c(%edi)
        fld %st(3)
        fadd %st(3), %st
        fmul %st(1), %st
        fadd %st(5), %st
        fadd %st(2), %st
        fstps 16+4*\c(%edi)
        fld %st(3)
        fadd %st(2), %st
        fmul %st(1), %st
        fadd %st(5), %st
        fadd %st(3), %st
        fstps 32+4*\c(%edi)
        fld %st(3)
        fmul %st(1), %st
        fadd %st(5), %st
        fadd %st(2), %st
        fadd %st(3), %st
        fstps 48+4*\c(%edi)
        fld %st(2)
        fadd %st(2), %st
        fmul %st(1), %st
        fadd %st(5), %st
        fadd %st(4), %st
        fstps 64+4*\c(%edi)
        fld %st(2)
        fmul %st(1), %st
        fadd %st(5), %st
        fadd %st(2), %st
        fadd %st(4), %st
        fstps 80+4*\c(%edi)
        fld %st(1)
        fmul %st(1), %st
        fadd %st(5), %st
        fadd %st(3), %st
        fadd %st(4), %st
        fstps 96+4*\c(%edi)
        fld %st(1)
        fadd %st(5), %st
        fadd %st(3), %st
        fadd %st(4), %st
        fstps 112+4*\c(%edi)
        fstp %st(0)
        fstp %st(0)
        fstp %st(0)
        fstp %st(0)
        fstp %st(0)
.endm

/* Sign bit of the single-precision rounding of st0 (popped), shifted to bit `bit`, or'ed into edx. */
.macro SIGNBIT bit
        fstps (%esp)
        movl (%esp), %eax
        shrl $31, %eax
        shll $\bit, %eax
        orl %eax, %edx
.endm
/* Jumps to `label` when the float at `where` is infinite or NaN (eax clobbered). */
.macro NONFINITE where, label
        movl \where, %eax
        andl $0x7F800000, %eax
        cmpl $0x7F800000, %eax
        je \label
.endm
/* With st0 = a product: continues when -w < st0 < w (w at 12(%esi,%ecx)), else pops and jumps. */
.macro BAND label
        flds 12(%esi,%ecx)
        fchs
        fucomp %st(1)
        fnstsw %ax
        andb $0x45, %ah
        cmpb $0x01, %ah
        jne \label
        flds 12(%esi,%ecx)
        fucomp %st(1)
        fnstsw %ax
        testb $0x45, %ah
        jne \label
        fstp %st(0)
.endm

.macro BODIES d, sfx
        .org \d + 0x470 - 0x1000
driver\sfx:
        pushl %ebx
        pushl %esi
        pushl %edi
        pushl %ebp
        subl $144, %esp
        movl 164(%esp), %esi
        movl 168(%esp), %edi
        GETBASE %ebp
        movl 52(%esi), %ebx
        movl A1_OFF(%ebp), %eax
        call resolve\sfx
        cmpl 540(%esi), %eax
        jne .Lrecompose\sfx
        movl A2_OFF(%ebp), %eax
        call resolve\sfx
        cmpl 544(%esi), %eax
        je .Lcomposed\sfx
.Lrecompose\sfx:
        movl A1_OFF(%ebp), %eax
        call resolve\sfx
        movl %eax, 540(%esi)
        xorl %edx, %edx
1:      movl (%eax,%edx,4), %ecx
        movl %ecx, 476(%esi,%edx,4)
        incl %edx
        cmpl $16, %edx
        jne 1b
        movl A2_OFF(%ebp), %eax
        call resolve\sfx
        movl %eax, 544(%esi)
.Lcomposed\sfx:
        flds 20(%edi)
        fsubs 8(%edi)
        fstps 128(%esp)
        flds 24(%edi)
        fsubs 12(%edi)
        fstps 132(%esp)
        flds 28(%edi)
        fsubs 16(%edi)
        fstps 136(%esp)
        leal 476(%esi), %eax
        pushl %eax
        leal 132(%esp), %eax
        pushl %eax
        leal 8(%edi), %eax
        pushl %eax
        leal 12(%esp), %eax
        pushl %eax
        call corners\sfx
        addl $16, %esp
        movl %esp, %eax
        pushl %eax
        call classify\sfx
        addl $4, %esp
        addl $144, %esp
        popl %ebp
        popl %edi
        popl %esi
        popl %ebx
        ret

        .org \d + 0x570 - 0x1000
corners\sfx:
        pushl %ebx
        pushl %esi
        pushl %edi
        subl $4, %esp
        movl 20(%esp), %edi
        movl 24(%esp), %esi
        movl 28(%esp), %ebx
        movl 32(%esp), %edx
        GETBASE %ecx
        /* x: base and terms extended */
        BASE 0
        TA 0
        TB 0
        TC 0
        flds S_OFF(%ecx)
        EIGHT 0
        /* y: base single, ta extended, tb and tc single */
        BASE 1
        ROUND
        TA 1
        TB 1
        ROUND
        TC 1
        ROUND
        flds S_OFF(%ecx)
        EIGHT 1
        /* z and w: base and terms single */
        BASE 2
        ROUND
        TA 2
        ROUND
        TB 2
        ROUND
        TC 2
        ROUND
        flds S_OFF(%ecx)
        EIGHT 2
        BASE 3
        ROUND
        TA 3
        ROUND
        TB 3
        ROUND
        TC 3
        ROUND
        flds S_OFF(%ecx)
        EIGHT 3
        addl $4, %esp
        popl %edi
        popl %esi
        popl %ebx
        ret

        .org \d + 0x8E0 - 0x1000
classify\sfx:
        pushl %ebx
        pushl %esi
        pushl %edi
        pushl %ebp
        subl $4, %esp
        movl 24(%esp), %esi
        movl 12(%esi), %eax
        andl 28(%esi), %eax
        andl 44(%esi), %eax
        andl 60(%esi), %eax
        andl 76(%esi), %eax
        andl 92(%esi), %eax
        andl 108(%esi), %eax
        andl 124(%esi), %eax
        testl %eax, %eax
        js .Lout\sfx
        xorl %edi, %edi
        movl $63, %ebx
        xorl %ecx, %ecx
.Lcode\sfx:
        xorl %edx, %edx
        flds 12(%esi,%ecx)
        fchs
        fsubs 0(%esi,%ecx)
        SIGNBIT 0
        flds 0(%esi,%ecx)
        fsubs 12(%esi,%ecx)
        SIGNBIT 1
        flds 12(%esi,%ecx)
        fchs
        fsubs 4(%esi,%ecx)
        SIGNBIT 2
        flds 4(%esi,%ecx)
        fsubs 12(%esi,%ecx)
        SIGNBIT 3
        flds 12(%esi,%ecx)
        fchs
        fsubs 8(%esi,%ecx)
        SIGNBIT 4
        flds 8(%esi,%ecx)
        fsubs 12(%esi,%ecx)
        SIGNBIT 5
        orl %edx, %edi
        andl %edx, %ebx
        addl $16, %ecx
        cmpl $128, %ecx
        jne .Lcode\sfx
        cmpl $63, %edi
        jne .Lout\sfx
        cmpl $63, %ebx
        je .Linside\sfx
        /* straddling: the guard band */
        GETBASE %ebp
        movl $3, %ebx
        NONFINITE G_OFF(%ebp), .Lstatus\sfx
        xorl %ecx, %ecx
2:      NONFINITE "(%esi,%ecx,4)", .Lstatus\sfx
        incl %ecx
        cmpl $32, %ecx
        jne 2b
        flds R_OFF(%ebp)
        flds G_OFF(%ebp)
        fucompp
        fnstsw %ax
        andb $0x45, %ah
        cmpb $0x40, %ah
        je .Lstatus\sfx
        xorl %ecx, %ecx
.Lband\sfx:
        flds 0(%esi,%ecx)
        fmuls G_OFF(%ebp)
        BAND .Lpopped\sfx
        flds 4(%esi,%ecx)
        fmuls G_OFF(%ebp)
        BAND .Lpopped\sfx
        flds 8(%esi,%ecx)
        fmuls G_OFF(%ebp)
        fstps (%esp)
        NONFINITE (%esp), .Lstatus\sfx
        flds (%esp)
        BAND .Lpopped\sfx
        addl $16, %ecx
        cmpl $128, %ecx
        jne .Lband\sfx
        movl $5, %ebx
        jmp .Lstatus\sfx
.Lpopped\sfx:
        fstp %st(0)
.Lstatus\sfx:
        /* C0 when r > g, C3 when equal, neither when unordered */
        flds R_OFF(%ebp)
        flds G_OFF(%ebp)
        fucompp
        fnstsw %ax
        testb $0x04, %ah
        jz 3f
        fldz
        fld1
        fucompp
3:      movl %ebx, %eax
        jmp .Lret\sfx
.Lout\sfx:
        movl $2, %eax
        jmp .Lret\sfx
.Linside\sfx:
        movl $1, %eax
.Lret\sfx:
        addl $4, %esp
        popl %ebp
        popl %edi
        popl %esi
        popl %ebx
        ret

        .org \d + 0xD00 - 0x1000
/* eax = the value address of the attribute whose descriptor is eax, in the state at ebx. */
resolve\sfx:
        movl 8(%eax), %eax
        movl 68(%ebx), %ecx
        movl (%ecx,%eax,4), %eax
        movl 16(%ebx), %ecx
        movl 16(%ecx), %ecx
        movl (%ecx,%eax,4), %ecx
        movl 24(%ecx), %eax
        testl %eax, %eax
        js 1f
        movl 16(%ecx), %edx
        movl (%edx,%eax,4), %eax
        jmp 3f
1:      movl 8(%ecx), %eax
        testl %eax, %eax
        jz 2f
        movl 16(%ecx), %edx
        movl -4(%edx,%eax,4), %eax
        jmp 3f
2:      movl 20(%ecx), %eax
3:      addl $12, %eax
        ret
.endm

/* The attribute-stack routines, `dd` from their linked addresses: the reset of one stack
 * 0x10034D10 and of a whole attribute set 0x10034D30 (thiscall, no stack arguments, EAX
 * untouched), and the light-handle clearing 0x10035950 the set reset calls (thiscall, ECX the
 * set: clears the word at +8 of the set's side objects at +36 and +40, records what it found
 * at +8 of the objects at +24 and +44, and counts its calls at image offset 0x7C000). */
        .set LIGHT_OFF, 0x7C000
.macro ATTR dd, sfx
        .org \dd + 0x34D10 - 0x1000
stack_reset\sfx:
        jmp stack_reset_body\sfx  /* the body does not fit before the set reset */

        .org \dd + 0x34D30 - 0x1000
set_reset\sfx:
        pushl %ebx
        pushl %esi
        pushl %edi
        movl %ecx, %esi
        movl 12(%esi), %ebx
        testl %ebx, %ebx
        jle 2f
        movl 16(%esi), %edi
        movl 16(%edi), %edi
1:      movl (%edi), %ecx
        call stack_reset\sfx
        addl $4, %edi
        decl %ebx
        jnz 1b
2:      movl 24(%esi), %ecx
        testl %ecx, %ecx
        jz 3f
        movl $0, 8(%ecx)
3:      movl 28(%esi), %ecx
        testl %ecx, %ecx
        jz 4f
        movl $0, 8(%ecx)
4:      movl %esi, %ecx
        call light_clear\sfx
        movl 44(%esi), %ecx
        testl %ecx, %ecx
        jz 5f
        movl $0, 8(%ecx)
5:      movl 64(%esi), %ecx
        testl %ecx, %ecx
        jz 6f
        movl $0, 20(%ecx)
6:      movl %esi, %ecx
        popl %edi
        popl %esi
        popl %ebx
        ret

        .org \dd + 0x35950 - 0x1000
light_clear\sfx:
        pushl %ebx
        GETBASE %ebx
        incl LIGHT_OFF(%ebx)
        movl 24(%ecx), %edx
        testl %edx, %edx
        jz 1f
        movl 8(%edx), %edx
        movl %edx, LIGHT_OFF + 4(%ebx)
1:      movl 44(%ecx), %edx
        testl %edx, %edx
        jz 2f
        movl 8(%edx), %edx
        movl %edx, LIGHT_OFF + 8(%ebx)
2:      movl 36(%ecx), %edx
        testl %edx, %edx
        jz 3f
        movl $0, 8(%edx)
3:      movl 40(%ecx), %edx
        testl %edx, %edx
        jz 4f
        movl $0, 8(%edx)
4:      popl %ebx
        ret

stack_reset_body\sfx:
        movl 20(%ecx), %edx
        movl $0, 8(%ecx)
        movl $-1, 24(%ecx)
        movl %edx, 36(%ecx)
        movb $0, 32(%ecx)
        movb $0, 40(%ecx)
        movl $0, 48(%ecx)
        ret
.endm

        /* the unregistered copies (0x20000 lower), then the routines */
        ATTR -0x20000, _copy
        BODIES 0x27000, _copy
        ATTR 0, _sg
        BODIES 0x47000, _sg
