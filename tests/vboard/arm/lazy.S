@ Lazy floating-point stacking with nesting. The thread holds S0-S15 =
@ 0x40000000 + n and pends SysTick (priority 0x80), whose handler uses no
@ floating point and pends IRQ 0 (priority 0x40). IRQ 0 pre-empts it with a
@ basic frame and clobbers S0-S15: its first floating-point instruction
@ saves the thread's registers into the space reserved by SysTick's entry.
@ results[0..15]: the thread's S0-S15 after both returns; [16]: FPCCR in
@ IRQ 0 before its floating point, [17]: after it, [18]: FPCAR there,
@ [19]: SysTick's frame address, [20]: the word at FPCAR after the save,
@ [21]: FPCCR in the thread at the end.
        .include "common.inc"

        .global Reset_Handler
        .type Reset_Handler, %function
        .thumb_func
Reset_Handler:
        fpu_full_access
        ldr r0, =0xE000ED23          @ SHPR3: SysTick priority
        movs r1, #0x80
        strb r1, [r0]
        ldr r0, =0xE000E400          @ NVIC_IPR0: IRQ 0 priority
        movs r1, #0x40
        strb r1, [r0]
        ldr r0, =0xE000E100          @ ISER0: IRQ 0 enabled
        movs r1, #1
        str r1, [r0]
        .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
        ldr r0, =(0x40000000 + \n)
        vmov s\n, r0
        .endr
        ldr r4, =0xE000ED04          @ ICSR: PENDSTSET
        mov r5, #(1 << 26)
        str r5, [r4]
        dsb
        isb
        ldr r4, =results
        vstmia r4!, {s0-s15}
        ldr r5, =0xE000EF34
        ldr r5, [r5]
        str r5, [r4, #20]
        b done
        .size Reset_Handler, . - Reset_Handler

        .global SysTick_Handler
        .type SysTick_Handler, %function
        .thumb_func
SysTick_Handler:
        mov r0, sp
        ldr r1, =results
        str r0, [r1, #76]            @ its frame
        ldr r0, =0xE000E200          @ ISPR0: pend IRQ 0, which pre-empts
        movs r1, #1
        str r1, [r0]
        dsb
        isb
        bx lr
        .size SysTick_Handler, . - SysTick_Handler

        .global IRQ0_Handler
        .type IRQ0_Handler, %function
        .thumb_func
IRQ0_Handler:
        ldr r2, =results
        ldr r3, =0xE000EF34
        ldr r0, [r3]
        str r0, [r2, #64]            @ FPCCR before
        ldr r0, [r3, #4]
        str r0, [r2, #72]            @ FPCAR
        b 1f                         @ the floating point in a block of its own
1:      ldr r1, =0xDEADBEEF
        .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
        vmov s\n, r1
        .endr
        ldr r0, [r3]
        str r0, [r2, #68]            @ FPCCR after
        ldr r0, [r3, #4]
        ldr r0, [r0]
        str r0, [r2, #80]            @ saved S0
        bx lr
        .size IRQ0_Handler, . - IRQ0_Handler
