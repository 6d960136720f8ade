@ Accesses the board has no model for. params[0] picks one:
@   0 load from 0x4000A000 (no peripheral there)
@   1 load from 0x30000000 (no memory there)
@   2 load from RCC + 0x90 (a register the model does not implement)
@   3 store to GPIOA MODER with the GPIOA clock off
@   4 store to flash
@   5 TIM8 ARR read, RNG CR written, TIM8 ARR read again (units of the chip
@     without a model), the value read left in r3
@   6 MPU CTRL written with ENABLE and PRIVDEFENA (regions the board does
@     not enforce), read back into r3
        .include "common.inc"

        .global Reset_Handler
        .type Reset_Handler, %function
        .thumb_func
Reset_Handler:
        ldr r4, =params
        ldr r4, [r4]
        ldr r2, =0x4000A000
        cmp r4, #1
        it eq
        ldreq r2, =0x30000000
        cmp r4, #2
        it eq
        ldreq r2, =0x40023890
        cmp r4, #3
        it eq
        ldreq r2, =0x40020000
        cmp r4, #4
        it eq
        ldreq r2, =0x08000000
        cmp r4, #5
        beq unmodelled
        cmp r4, #6
        beq mpu_enable
        cmp r4, #3
        bge bad_store
        b bad_load
        .size Reset_Handler, . - Reset_Handler

        .global bad_load
        .type bad_load, %function
        .thumb_func
bad_load:
        ldr r3, [r2]
        b done
        .size bad_load, . - bad_load

        .global bad_store
        .type bad_store, %function
        .thumb_func
bad_store:
        movs r3, #1
        str r3, [r2]
        b done
        .size bad_store, . - bad_store

        .global unmodelled
        .type unmodelled, %function
        .thumb_func
unmodelled:
        ldr r2, =0x4001042C
        ldr r3, [r2]
        ldr r1, =0x50060800
        movs r0, #4
        str r0, [r1]
        ldr r3, [r2]
        b done
        .size unmodelled, . - unmodelled

        .global mpu_enable
        .type mpu_enable, %function
        .thumb_func
mpu_enable:
        ldr r2, =0xE000ED94
        movs r0, #5
        str r0, [r2]
        dsb
        isb
        ldr r3, [r2]
        b done
        .size mpu_enable, . - mpu_enable
