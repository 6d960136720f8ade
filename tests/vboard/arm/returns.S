@ main returns params[0] (0 unless a test sets it) to the start-up, which
@ parks in main_returned.
        .include "common.inc"

        .global Reset_Handler
        .type Reset_Handler, %function
        .thumb_func
Reset_Handler:
        bl main
        b main_returned
        .size Reset_Handler, . - Reset_Handler

        .global main
        .type main, %function
        .thumb_func
main:   ldr r0, =params
        ldr r0, [r0]
        bx lr
        .size main, . - main

        .global main_returned
        .type main_returned, %function
        .thumb_func
main_returned:
        b main_returned
        .size main_returned, . - main_returned
