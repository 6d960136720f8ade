@ Interrupt priorities. params: [0] PRIGROUP, [1] priority of IRQ 5 (A),
@ [2] priority of IRQ 6 (B), [3] mode:
@   0  A is pended; its handler pends B and carries on: B pre-empts or not
@   1  A and B are pended together with PRIMASK set, then PRIMASK cleared
@   2  SVC from thread mode
@ Each handler appends letters to the log at results (capital on entry,
@ small at exit), the thread appends 'M' at the end.
        .include "common.inc"

        .macro log letter
        ldr r0, =log_at
        ldr r1, [r0]
        movs r2, #\letter
        strb r2, [r1], #1
        str r1, [r0]
        .endm

        .global Reset_Handler
        .type Reset_Handler, %function
        .thumb_func
Reset_Handler:
        ldr r0, =log_at
        ldr r1, =results
        str r1, [r0]
        ldr r4, =params
        ldr r1, [r4]                 @ AIRCR: VECTKEY | PRIGROUP
        lsls r1, r1, #8
        movt r1, #0x05FA
        ldr r0, =0xE000ED0C
        str r1, [r0]
        ldr r0, =0xE000E400          @ NVIC_IPR: byte access per line
        ldr r1, [r4, #4]
        strb r1, [r0, #5]
        ldr r1, [r4, #8]
        strb r1, [r0, #6]
        ldr r0, =0xE000E100          @ ISER0: enable IRQ 5 and 6
        movs r1, #0x60
        str r1, [r0]
        ldr r5, =0xE000E200          @ ISPR0
        ldr r3, [r4, #12]
        cmp r3, #1
        beq both
        cmp r3, #2
        beq call
        movs r1, #0x20
        str r1, [r5]
        b finish
both:   cpsid i
        movs r1, #0x60
        str r1, [r5]
        cpsie i
        b finish
call:   svc #0
        log 's'
finish: log 'M'
        b done
        .size Reset_Handler, . - Reset_Handler

        .global IRQ5_Handler
        .type IRQ5_Handler, %function
        .thumb_func
IRQ5_Handler:
        push {r4, r5, lr}
        log 'A'
        ldr r4, =params
        ldr r3, [r4, #12]
        cbnz r3, 1f
        ldr r5, =0xE000E200
        movs r1, #0x40
        str r1, [r5]                 @ pend B
        b 1f
1:      nop
        log 'a'
        pop {r4, r5, pc}
        .size IRQ5_Handler, . - IRQ5_Handler

        .global IRQ6_Handler
        .type IRQ6_Handler, %function
        .thumb_func
IRQ6_Handler:
        log 'B'
        bx lr
        .size IRQ6_Handler, . - IRQ6_Handler

        .global SVC_Handler
        .type SVC_Handler, %function
        .thumb_func
SVC_Handler:
        log 'S'
        bx lr
        .size SVC_Handler, . - SVC_Handler

        .bss
log_at: .space 4
