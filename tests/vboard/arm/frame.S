@ Exception entry and return. params[0]: use floating point in thread mode
@ (so that the FP frame is pushed); params[1]: misalign SP by 4 first;
@ params[3]: the handler's first floating-point instruction starts a block
@ (0), follows a NOP in its block (1), or the handler has none (2);
@ params[4]: clear FPCCR.LSPEN first (the FP frame then saved at entry).
@ SysTick is pended by software; its handler records what it sees and
@ clobbers every caller-saved register, core and FP. After the return the
@ thread stores its registers in results[0..20], CONTROL in results[21],
@ SP in results[22] and FPCCR in results[23]; the handler's view is in
@ results[32..].
        .include "common.inc"

        .global Reset_Handler
        .type Reset_Handler, %function
        .thumb_func
Reset_Handler:
        fpu_full_access
        ldr r4, =params
        ldr r1, [r4, #16]
        cbz r1, 3f
        ldr r0, =0xE000EF34          @ FPCCR: LSPEN off
        ldr r1, [r0]
        bic r1, r1, #(1 << 30)
        str r1, [r0]
3:      ldr r1, [r4, #4]
        cbz r1, 1f
        sub sp, sp, #4
1:      ldr r1, [r4]
        cbz r1, 2f
        .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
        ldr r0, =(0x3F800000 + \n)
        vmov s\n, r0
        .endr
2:      mov r6, sp
        str r6, [r4, #8]             @ params[2]: SP before the exception
        ldr r0, =0x11111111
        ldr r1, =0x22222222
        ldr r2, =0x33333333
        ldr r3, =0x44444444
        ldr r12, =0xCCCCCCCC
        ldr r4, =0xE000ED04          @ ICSR
        mov r5, #(1 << 26)           @ PENDSTSET
        str r5, [r4]
        b after_pend
        .global after_pend
after_pend:
        mrs r6, control              @ before any FP instruction sets FPCA again
        ldr r4, =results
        vstmia r4!, {s0-s15}
        stmia r4!, {r0-r3, r12}
        str r6, [r4], #4
        mov r5, sp
        str r5, [r4], #4
        ldr r5, =0xE000EF34
        ldr r5, [r5]
        str r5, [r4]                 @ FPCCR after the return
        b done
        .size Reset_Handler, . - Reset_Handler

        .global SysTick_Handler
        .type SysTick_Handler, %function
        .thumb_func
SysTick_Handler:
        ldr r0, =results + 128
        str lr, [r0]                 @ EXC_RETURN
        mov r1, sp
        str r1, [r0, #4]             @ frame address
        ldr r2, [sp, #24]
        str r2, [r0, #8]             @ stacked return address
        ldr r2, [sp, #28]
        str r2, [r0, #12]            @ stacked xPSR
        ldr r2, [sp, #32]
        str r2, [r0, #16]            @ stacked S0 (FP frame), before any FP instruction
        ldr r3, =0xE000EF34
        ldr r2, [r3]
        str r2, [r0, #20]            @ FPCCR
        ldr r2, [r3, #4]
        str r2, [r0, #24]            @ FPCAR
        ldr r1, =0xDEADBEEF
        ldr r3, =params
        ldr r3, [r3, #12]
        cmp r3, #1
        blt 4f                       @ 0: the FP instruction starts a block
        bgt 5f                       @ 2: no floating point in the handler
        nop                          @ 1: FP after a NOP in this block
4:
        .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
        vmov s\n, r1
        .endr
5:      ldr r2, [sp, #32]
        str r2, [r0, #28]            @ stacked S0 after the FP instructions
        ldr r3, =0xE000EF34
        ldr r2, [r3]
        str r2, [r0, #32]            @ FPCCR after them
        mov r0, r1
        mov r2, r1
        mov r3, r1
        mov r12, r1
        bx lr
        .size SysTick_Handler, . - SysTick_Handler
