/* The look-alike Vordo.exe's natively answered routines: the IMA ADPCM block decoders, mono
 * 0x616770 and stereo 0x616880 (cdecl; copies at 0x9E0200 and 0x9E0310), the immediate-mode vertex
 * builder's addVertex 0x5840A0 (thiscall, ECX = the builder, +4 the 3 position dwords, +8 the
 * 2 texture-coordinate dwords, +12 the colour dword, popping all three; copy at 0x9E0100),
 * the sound channel poll 0x594500 (cdecl, no arguments; copy at 0x9E0800),
 * and the storage device check 0x4AEE50
 * (thiscall, ECX = the device object). Its entry saves ECX, ESI and EDI, copies ECX to ESI
 * and spins to let a console storage device settle (a countdown, counted at 0x9E8020); from
 * 0x4AEE86 on it records what it finds (ESI, the three saved dwords, the return address at
 * 0x9E8000, a call count at 0x9E8014), answers 1 and returns. The unregistered copy, always
 * run as guest code, lies at 0x9E0000 (its resume point at 0x9E0036). Position independent:
 * the bodies take the image base from their own address. This .text starts at the image's
 * RVA 0x1000 (linked 0x401000), so each .org below is a linked address less 0x401000; only
 * the routines' own ranges are laid into the look-alike image. */
        .text
        .globl _vordo_bodies
_vordo_bodies:
        .set LINKED, 0x400000
        .set RECORD, 0x9E8000
        .set SPINS, 0x9E8020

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

/* The IMA ADPCM decoders: mono at `mono` and stereo at `mono` + 0x110 (0x616770 and 0x616880
 * in the game), cdecl; a step routine and the step and index tables follow them. */
.macro ADPCM mono, sfx
        .org \mono - 0x401000, 0x90
adpcm_mono\sfx:
        pushl %ebx
        pushl %esi
        pushl %edi
        pushl %ebp
        GETBASE %ebp
        movl 32(%esp), %eax
        movl (%eax), %ebx          /* predictor */
        movl 36(%esp), %eax
        movl (%eax), %edi          /* step index */
        pushl $0                   /* j */
1:      movl (%esp), %ecx
        cmpl 32(%esp), %ecx
        jge 2f
        movl 28(%esp), %edx
        movl %ecx, %eax
        sarl $1, %eax
        movzbl (%edx,%eax), %eax
        testl $1, %ecx
        jz 3f
        shrl $4, %eax
3:      andl $15, %eax
        call adpcm_step\sfx
        movl (%esp), %ecx
        movl 24(%esp), %edx
        movw %bx, (%edx,%ecx,2)
        incl (%esp)
        jmp 1b
2:      popl %eax
        movl 32(%esp), %eax
        movl %ebx, (%eax)
        movl 36(%esp), %eax
        movl %edi, (%eax)
        movl 28(%esp), %eax
        popl %ebp
        popl %edi
        popl %esi
        popl %ebx
        ret

        .org \mono + 0x110 - 0x401000, 0x90
adpcm_stereo\sfx:
        pushl %ebx
        pushl %esi
        pushl %edi
        pushl %ebp
        GETBASE %ebp
        subl $20, %esp             /* k, left and right predictor, left and right index */
        movl 52(%esp), %eax
        movl (%eax), %ecx
        movl %ecx, 4(%esp)
        movl 4(%eax), %ecx
        movl %ecx, 8(%esp)
        movl 56(%esp), %eax
        movl (%eax), %ecx
        movl %ecx, 12(%esp)
        movl 4(%eax), %ecx
        movl %ecx, 16(%esp)
        movl $0, (%esp)
1:      movl (%esp), %ecx
        cmpl 48(%esp), %ecx
        jge 2f
        movl 44(%esp), %edx
        movzbl (%edx,%ecx), %eax
        andl $15, %eax
        movl 4(%esp), %ebx
        movl 12(%esp), %edi
        call adpcm_step\sfx
        movl %ebx, 4(%esp)
        movl %edi, 12(%esp)
        movl (%esp), %ecx
        movl 40(%esp), %edx
        movw %bx, (%edx,%ecx,4)
        movl 44(%esp), %edx
        movzbl (%edx,%ecx), %eax
        shrl $4, %eax
        movl 8(%esp), %ebx
        movl 16(%esp), %edi
        call adpcm_step\sfx
        movl %ebx, 8(%esp)
        movl %edi, 16(%esp)
        movl (%esp), %ecx
        movl 40(%esp), %edx
        movw %bx, 2(%edx,%ecx,4)
        incl (%esp)
        jmp 1b
2:      movl 52(%esp), %eax
        movl 4(%esp), %ecx
        movl %ecx, (%eax)
        movl 8(%esp), %ecx
        movl %ecx, 4(%eax)
        movl 56(%esp), %eax
        movl 12(%esp), %ecx
        movl %ecx, (%eax)
        movl 16(%esp), %ecx
        movl %ecx, 4(%eax)
        movl 48(%esp), %ecx
        testl %ecx, %ecx
        jge 3f
        xorl %ecx, %ecx
3:      movl 40(%esp), %eax
        leal (%eax,%ecx,4), %eax
        addl $20, %esp
        popl %ebp
        popl %edi
        popl %esi
        popl %ebx
        ret

/* eax = nibble, ebx = predictor, edi = index, ebp = image base; ecx, edx, esi used */
adpcm_step\sfx:
        movl (adpcm_steps\sfx - _vordo_bodies + 0x1000)(%ebp,%edi,4), %ecx
        movl %eax, %edx
        andl $7, %edx
        addl (adpcm_index\sfx - _vordo_bodies + 0x1000)(%ebp,%edx,4), %edi
        jns 1f
        xorl %edi, %edi
1:      cmpl $88, %edi
        jle 2f
        movl $88, %edi
2:      movl %ecx, %edx
        sarl $3, %edx
        testb $4, %al
        jz 3f
        addl %ecx, %edx
3:      testb $2, %al
        jz 4f
        movl %ecx, %esi
        sarl $1, %esi
        addl %esi, %edx
4:      testb $1, %al
        jz 5f
        movl %ecx, %esi
        sarl $2, %esi
        addl %esi, %edx
5:      testb $8, %al
        jz 6f
        subl %edx, %ebx
        jmp 7f
6:      addl %edx, %ebx
7:      cmpl $32767, %ebx
        jle 8f
        movl $32767, %ebx
8:      cmpl $-32768, %ebx
        jge 9f
        movl $-32768, %ebx
9:      ret

        .p2align 2
adpcm_steps\sfx:
        .long 7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45
        .long 50, 55, 60, 66, 73, 80, 88, 97, 107, 118, 130, 143, 157, 173, 190, 209, 230, 253, 279, 307
        .long 337, 371, 408, 449, 494, 544, 598, 658, 724, 796, 876, 963, 1060, 1166, 1282, 1411, 1552, 1707
        .long 1878, 2066, 2272, 2499, 2749, 3024, 3327, 3660, 4026, 4428, 4871, 5358, 5894, 6484, 7132, 7845
        .long 8630, 9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767
adpcm_index\sfx:
        .long -1, -1, -1, -1, 2, 4, 6, 8
.endm


/* The sound channel poll at `at` (0x594500 in the game), cdecl, no arguments, EAX = 0. The
 * table lies at fixed addresses: voice slots 0x804098, 24 channels of 16 bytes at 0x804198,
 * the off word 0x80431C and the poll counter 0x804330. A channel's buffer is asked through
 * IDirectSoundBuffer::GetStatus (slot 9) and released through Release (slot 2); a zero
 * buffer reads as not playing. */
.macro CHANNEL_POLL at
        .org \at - 0x401000, 0x90
        pushl %ebx
        pushl %esi
        pushl %edi
        cmpl $0, 0x80431C
        jne 9f
        incl 0x804330
        movl $0x804198, %esi
        xorl %edi, %edi
1:      cmpb $2, (%esi)
        jne 5f
        movl 12(%esi), %eax
        testl %eax, %eax
        jz 2f
        pushl $0                   /* the status */
        pushl %esp
        pushl %eax
        movl (%eax), %ecx
        call *36(%ecx)
        popl %eax
        testl $1, %eax
        jnz 5f
2:      testb $1, 1(%esi)
        jz 4f
        movl 12(%esi), %eax
        testl %eax, %eax
        jz 3f
        pushl %eax
        movl (%eax), %ecx
        call *8(%ecx)
        movl $0, 12(%esi)
3:      movzbl 3(%esi), %ebx
        movb $255, 0x804099(,%ebx,2)
        movb $0, (%esi)
        movb $0, 0x804098(,%ebx,2)
        jmp 5f
4:      movb $1, (%esi)
5:      addl $16, %esi
        incl %edi
        cmpl $24, %edi
        jl 1b
9:      xorl %eax, %eax
        popl %edi
        popl %esi
        popl %ebx
        ret
.endm

        DEVICE_CHECK 0x4AEE50
        ADD_VERTEX 0x5840A0
        CHANNEL_POLL 0x594500
        ADPCM 0x616770, _game
        DEVICE_CHECK 0x9E0000
        ADD_VERTEX 0x9E0100
        ADPCM 0x9E0200, _copy
        CHANNEL_POLL 0x9E0800
