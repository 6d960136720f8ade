@ The ways a firmware stops for good. params[0]:
@   0 calls Error_Handler (interrupts masked, endless loop)
@   1 the same loop inlined, no Error_Handler symbol
@   2 main returns -1 and the start-up parks in main_returned
@   3 an enabled interrupt without a handler: Default_Handler
        .include "common.inc"

        .global Reset_Handler
        .type Reset_Handler, %function
        .thumb_func
Reset_Handler:
        ldr r4, =params
        ldr r4, [r4]
        cmp r4, #0
        beq Error_Handler
        cmp r4, #2
        beq 2f
        cmp r4, #3
        beq 3f
        cpsid i
1:      b 1b
2:      bl main
        b main_returned
3:      ldr r0, =0xE000E100          @ ISER0: IRQ 10
        mov r1, #(1 << 10)
        str r1, [r0]
        ldr r0, =0xE000E200          @ ISPR0
        str r1, [r0]
        b done
        .size Reset_Handler, . - Reset_Handler

        .global Error_Handler
        .type Error_Handler, %function
        .thumb_func
Error_Handler:
        cpsid i
1:      b 1b
        .size Error_Handler, . - Error_Handler

        .global main
        .type main, %function
        .thumb_func
main:   push {r4, lr}
        mov r0, #-1
        pop {r4, pc}
        .size main, . - main

        .global main_returned
        .type main_returned, %function
        .thumb_func
main_returned:
        b main_returned
        .size main_returned, . - main_returned
