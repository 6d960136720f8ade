@ Work that a run cut into slices must finish exactly as a straight run.
@ params[0] = 0: floating-point arithmetic over params[1] rounds, each with a
@ short busy wait, while a SysTick every 1000 cycles does floating-point work
@ of its own (so the core pushes and pops the FP frame); results[0] counts
@ the ticks, results[1] is the thread's sum, results[2] the handler's.
@ params[0] = 1: the core sleeps in WFI until params[1] ticks have passed,
@ doing a little integer work after each.
        .include "common.inc"

        .global Reset_Handler
        .type Reset_Handler, %function
        .thumb_func
Reset_Handler:
        fpu_full_access
        ldr r2, =0xE000E010          @ SYST_CSR
        ldr r3, =999
        str r3, [r2, #4]             @ RVR
        movs r3, #0
        str r3, [r2, #8]             @ CVR
        movs r3, #7                  @ CLKSOURCE | TICKINT | ENABLE
        str r3, [r2]
        ldr r4, =params
        ldr r5, [r4, #4]             @ rounds or ticks
        ldr r1, [r4]
        cbnz r1, sleep

        vmov.f32 s0, #1.0
        vmov.f32 s1, #0.5
        ldr r1, =0x3F800347          @ 1.0001
        vmov s2, r1
work:   vmul.f32 s0, s0, s2
        vadd.f32 s1, s1, s0
        vdiv.f32 s3, s1, s0
        vsub.f32 s1, s1, s3
        vfma.f32 s1, s0, s2
        movs r0, #5
        bl delay
        subs r5, #1
        bne work
        ldr r0, =results
        vstr s1, [r0, #4]
        b done

sleep:  wfi
        ldr r0, =results
        ldr r1, [r0]
        ldr r2, [r0, #4]
        eors r2, r2, r1, ror #3
        adds r2, #1
        str r2, [r0, #4]
        cmp r1, r5
        blo sleep
        b done
        .size Reset_Handler, . - Reset_Handler

        .global SysTick_Handler
        .type SysTick_Handler, %function
        .thumb_func
SysTick_Handler:
        ldr r0, =results
        ldr r1, [r0]
        adds r1, #1
        str r1, [r0]
        vldr s0, [r0, #8]
        vmov.f32 s1, #1.5
        vadd.f32 s0, s0, s1
        vmul.f32 s2, s0, s1
        vsub.f32 s0, s2, s0
        vmov.f32 s3, #0.25
        vmul.f32 s0, s0, s3
        vstr s0, [r0, #8]
        bx lr
        .size SysTick_Handler, . - SysTick_Handler
