@ System resets. Each boot counts itself in `boots` (SRAM: a system reset
@ keeps it) and keeps RCC_CSR as it found it in results[boot - 1]. The
@ first boot clears the reset flags (RMVF), sets r5 and asks for a reset by
@ SYSRESETREQ (params[0] = 0) or waits for one from outside (params[0] = 1);
@ the second parks in done.
        .include "common.inc"

        .global Reset_Handler
        .type Reset_Handler, %function
        .thumb_func
Reset_Handler:
        ldr r0, =boots
        ldr r1, [r0]
        adds r1, r1, #1
        str r1, [r0]
        ldr r2, =0x40023874        @ RCC_CSR
        ldr r3, [r2]
        ldr r4, =results
        subs r1, r1, #1
        str r3, [r4, r1, lsl #2]
        cmp r1, #0
        bne done
        ldr r3, =(1 << 24)          @ RMVF
        str r3, [r2]
        movs r5, #0x55
        ldr r4, =params
        ldr r4, [r4]
        cmp r4, #0
        bne wait
        .global request
request:
        ldr r0, =0xE000ED0C         @ AIRCR: VECTKEY, SYSRESETREQ
        ldr r1, =0x05FA0004
        str r1, [r0]
        dsb
wait:   b wait
        .size Reset_Handler, . - Reset_Handler

        .bss
        .global boots
boots:  .space 4
