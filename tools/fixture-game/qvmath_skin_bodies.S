/* The look-alike libQVMath.dll's skinning routines: blend skinning 0x10022DF0 and rigid
 * skinning 0x10022E80 (cdecl, eight stack arguments), in single precision with SSE: blend
 * keeps x and y as two lanes of one vector and z as a scalar. The blend body counts the
 * vertex count slot down to 0 and leaves the final output address in the output slot; the
 * rigid body counts the slot down and leaves the output slot alone. Included by
 * qvmath_bodies.S, whose BODIES macro lays them down at the linked addresses and as the
 * unregistered copy 0x40000 higher. */
.macro SKIN d, sfx
        .org \d + 0x12DF0 - 0x1000
blend\sfx:
        jmp blend_body\sfx        /* the body does not fit before the rigid routine */

        .org \d + 0x12E80 - 0x1000
rigid\sfx:
        jmp rigid_body\sfx

        .org \d + 0x13000 - 0x1000
blend_body\sfx:
        pushl %ebx
        pushl %esi
        pushl %edi
        pushl %ebp
        movl 20(%esp), %esi        /* positions */
        movl 28(%esp), %edi        /* weights */
        movl 32(%esp), %eax        /* bone indices */
        movl 40(%esp), %ebp        /* palette */
        movl 44(%esp), %ebx        /* output */
        cmpl $0, 24(%esp)          /* no vertices: nothing to do */
        je 4f
1:      xorps %xmm0, %xmm0         /* (x, y) */
        xorps %xmm1, %xmm1         /* z */
        movss (%esi), %xmm5
        shufps $0, %xmm5, %xmm5
        movss 4(%esi), %xmm6
        shufps $0, %xmm6, %xmm6
        movss 8(%esi), %xmm7
        shufps $0, %xmm7, %xmm7
        movl 36(%esp), %ecx        /* influences */
        testl %ecx, %ecx
        jz 5f
2:      movzbl (%eax), %edx
        shll $6, %edx
        addl %ebp, %edx            /* the bone's matrix */
        movlps (%edx), %xmm2
        mulps %xmm5, %xmm2
        movlps 16(%edx), %xmm3
        mulps %xmm6, %xmm3
        addps %xmm3, %xmm2
        movlps 32(%edx), %xmm3
        mulps %xmm7, %xmm3
        addps %xmm3, %xmm2
        movlps 48(%edx), %xmm3
        addps %xmm3, %xmm2         /* (tx, ty) */
        movss (%edi), %xmm4
        shufps $0, %xmm4, %xmm4
        mulps %xmm2, %xmm4         /* w * (tx, ty) */
        addps %xmm4, %xmm0
        /* z in lane 0 (the recompiler runs the packed forms) */
        movss 8(%edx), %xmm2
        mulps %xmm5, %xmm2
        movss 24(%edx), %xmm3
        mulps %xmm6, %xmm3
        addps %xmm3, %xmm2
        movss 40(%edx), %xmm3
        mulps %xmm7, %xmm3
        addps %xmm3, %xmm2
        movss 56(%edx), %xmm3
        addps %xmm3, %xmm2         /* tz */
        movss (%edi), %xmm3
        mulps %xmm3, %xmm2         /* tz * w */
        addps %xmm2, %xmm1
        addl $4, %edi
        incl %eax
        decl %ecx
        jnz 2b
5:      movlps %xmm0, (%ebx)
        movss %xmm1, 8(%ebx)
        addl 48(%esp), %ebx
        addl $16, %esi
        decl 24(%esp)
        jnz 1b
        movl %ebx, 44(%esp)
4:      movl %ebx, %edx
        popl %ebp
        popl %edi
        popl %esi
        popl %ebx
        ret

rigid_body\sfx:
        pushl %ebx
        pushl %esi
        pushl %edi
        pushl %ebp
        movl 20(%esp), %esi        /* positions */
        movl 32(%esp), %eax        /* bone indices */
        movl 36(%esp), %ecx        /* index stride */
        movl 40(%esp), %ebp        /* palette */
        movl 44(%esp), %ebx        /* output */
        xorl %edx, %edx
        cmpl $0, 24(%esp)          /* no vertices: nothing to do */
        je 6f
3:      movzbl (%eax), %edx
        shll $6, %edx
        leal (%ebp,%edx), %edi
        movss (%esi), %xmm5
        movss 4(%esi), %xmm6
        movss 8(%esi), %xmm7
        .irp c, 0, 1, 2
        movss 4*\c(%edi), %xmm0   /* each component in lane 0 */
        mulps %xmm5, %xmm0
        movss 16+4*\c(%edi), %xmm1
        mulps %xmm6, %xmm1
        addps %xmm1, %xmm0
        movss 32+4*\c(%edi), %xmm1
        mulps %xmm7, %xmm1
        addps %xmm1, %xmm0
        movss 48+4*\c(%edi), %xmm1
        addps %xmm1, %xmm0
        movss %xmm0, 4*\c(%ebx)
        .endr
        addl 48(%esp), %ebx
        addl $16, %esi
        addl %ecx, %eax
        decl 24(%esp)
        jnz 3b
6:      popl %ebp
        popl %edi
        popl %esi
        popl %ebx
        ret
.endm
