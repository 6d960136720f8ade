@ A busy wait of params[0] passes; with params[1] = 1 interrupted by a
@ 1 ms SysTick (reload 15999 on the core clock); with params[1] = 2 the
@ core sleeps in WFI between ticks instead. results[0] counts the ticks.
        .include "common.inc"

        .global Reset_Handler
        .type Reset_Handler, %function
        .thumb_func
Reset_Handler:
        ldr r4, =params
        ldr r1, [r4, #4]
        cbz r1, 1f
        ldr r2, =0xE000E010          @ SYST_CSR
        ldr r3, =15999
        str r3, [r2, #4]             @ RVR
        movs r3, #0
        str r3, [r2, #8]             @ CVR
        movs r3, #7                  @ CLKSOURCE | TICKINT | ENABLE
        str r3, [r2]
        cmp r1, #2
        beq sleep
1:      ldr r0, [r4]
        bl delay
        b done
sleep:  wfi
        b sleep
        .size Reset_Handler, . - Reset_Handler

        .global SysTick_Handler
        .type SysTick_Handler, %function
        .thumb_func
SysTick_Handler:
        ldr r0, =results
        ldr r1, [r0]
        adds r1, #1
        str r1, [r0]
        bx lr
        .size SysTick_Handler, . - SysTick_Handler
