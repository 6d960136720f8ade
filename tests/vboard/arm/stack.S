@ A stack of known depth. The thread writes params[0] bytes below the
@ initial SP, a word at a time as pushes do (a multiple of 8, so SP stays
@ 8-byte aligned); with params[1] = 1 it uses floating point first, so that
@ an exception pushes the 26-word frame; with params[2] = 1 it then pends
@ SysTick, whose handler pushes nothing: the frame alone lands below.
        .include "common.inc"

        .global Reset_Handler
        .type Reset_Handler, %function
        .thumb_func
Reset_Handler:
        ldr r4, =params
        ldr r1, [r4, #4]
        cbz r1, 1f
        fpu_full_access
        vmov s0, r1                  @ sets CONTROL.FPCA
1:      ldr r0, [r4]
        ldr r2, =0x5EED5EED
2:      cbz r0, 3f
        str r2, [sp, #-4]!
        subs r0, r0, #4
        b 2b
3:      ldr r1, [r4, #8]
        cbz r1, 4f
        ldr r0, =0xE000ED04          @ ICSR
        mov r1, #(1 << 26)           @ PENDSTSET
        str r1, [r0]
        nop
4:      b done
        .size Reset_Handler, . - Reset_Handler

        .global SysTick_Handler
        .type SysTick_Handler, %function
        .thumb_func
SysTick_Handler:
        bx lr
        .size SysTick_Handler, . - SysTick_Handler
