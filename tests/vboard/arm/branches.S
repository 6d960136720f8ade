@ Conditional branches of known outcome, for coverage: a countdown whose
@ bne is taken and then falls through, a beq that is never taken, a cbz
@ that is always taken, a function that is never called and an IT block
@ whose conditional return is taken. Ends in done.
        .include "common.inc"

        .global Reset_Handler
        .type Reset_Handler, %function
        .thumb_func
Reset_Handler:
        movs r0, #3
loop:   subs r0, #1
        bne loop                     @ taken twice, then not taken
        cmp r0, #1
        beq never                    @ r0 is 0: never taken
        cbz r0, always               @ always taken
        nop                          @ never runs
always: bl leaf
        b done
never:  bl unused
        b done
        .size Reset_Handler, . - Reset_Handler

        .type leaf, %function
        .thumb_func
leaf:   cmp r0, #0
        it eq
        bxeq lr                      @ r0 is 0: taken
        bx lr
        .size leaf, . - leaf

        .type unused, %function
        .thumb_func
unused: cmp r0, #5
        bgt unused                   @ never runs
        bx lr
        .size unused, . - unused
