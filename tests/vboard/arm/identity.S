@ What the chip says about itself, read as the firmware reads it: the
@ unique ID by words, the flash size by halfword, DBGMCU's IDCODE, and
@ DBGMCU_CR written and read back. results[0..2] U_ID, [3] F_SIZE,
@ [4] IDCODE, [5] DBGMCU_CR.
        .include "common.inc"

        .global Reset_Handler
        .type Reset_Handler, %function
        .thumb_func
Reset_Handler:
        ldr r0, =results
        ldr r1, =0x1FFF7A10          @ U_ID
        ldr r2, [r1]
        str r2, [r0]
        ldr r2, [r1, #4]
        str r2, [r0, #4]
        ldr r2, [r1, #8]
        str r2, [r0, #8]
        ldrh r2, [r1, #0x12]         @ F_SIZE at 0x1FFF7A22
        str r2, [r0, #12]
        ldr r1, =0xE0042000          @ DBGMCU
        ldr r2, [r1]
        str r2, [r0, #16]
        movs r2, #7                  @ DBG_SLEEP, DBG_STOP, DBG_STANDBY
        str r2, [r1, #4]
        ldr r2, [r1, #4]
        str r2, [r0, #20]
        b done
        .size Reset_Handler, . - Reset_Handler
