@ Floating point against CPACR. params[0]: 0 never grant CP10/CP11;
@ 1 grant them; 2 grant them, use FP, then deny them again; 3 never grant
@ them, with the FP instruction first in its block.
        .include "common.inc"

        .macro cpacr_fp grant
        ldr r0, =0xE000ED88
        ldr r1, [r0]
        .if \grant
        orr r1, r1, #(0xF << 20)
        .else
        bic r1, r1, #(0xF << 20)
        .endif
        str r1, [r0]
        dsb
        isb
        .endm

        .global Reset_Handler
        .type Reset_Handler, %function
        .thumb_func
Reset_Handler:
        ldr r4, =params
        ldr r4, [r4]
        cmp r4, #3
        beq 3f
        cbz r4, 1f
        cpacr_fp 1
1:      movs r1, #7
        .global fp_insn
fp_insn:
        vmov s0, r1
        cmp r4, #2
        bne 2f
        cpacr_fp 0
        movs r2, #9
        .global fp_insn2
fp_insn2:
        vmov s1, r2
2:      b done
3:      movs r1, #5
        b fp_insn3
        .global fp_insn3
fp_insn3:
        vmov s2, r1
        b done
        .size Reset_Handler, . - Reset_Handler
