/* The look-alike libKanReel.dll's movie routines at the linked addresses the host
 * overrides: the movie load, unload, play, pause, state check and next frame (stdcall,
 * one argument, pause two) and the decoder rendezvous (no arguments), each answering 0, as
 * a movie module without a decoder would. Linked first, so this .text starts the image's
 * .text at 0x10001000 and each .org below is a linked address less 0x10001000. */
        .text
        .globl _kanreel_bodies
_kanreel_bodies:
        .org 0x0AB0             /* 0x10001AB0 load (movie object) */
        xorl %eax, %eax
        ret $4
        .org 0x0FA0             /* 0x10001FA0 unload (movie object) */
        xorl %eax, %eax
        ret $4
        .org 0x1040             /* 0x10002040 play (movie object) */
        xorl %eax, %eax
        ret $4
        .org 0x10C0             /* 0x100020C0 pause (movie object, flag) */
        xorl %eax, %eax
        ret $8
        .org 0x1140             /* 0x10002140 state check (movie object) */
        xorl %eax, %eax
        ret $4
        .org 0x11C0             /* 0x100021C0 next frame (movie object) */
        xorl %eax, %eax
        ret $4
        .org 0x1520             /* 0x10002520 decoder rendezvous */
        xorl %eax, %eax
        ret
