@ What every test program links with: silent default handlers named as the
@ firmware names them (weak, so a program's own take their place), a
@ parameter block the test fills before the run, a result block it reads
@ afterwards, and a fixed-length busy wait.
        .syntax unified
        .cpu cortex-m4
        .fpu fpv4-sp-d16
        .thumb
        .text
        .macro loop_handler name
        .weak \name
        .type \name, %function
        .thumb_func
\name:  b .
        .size \name, . - \name
        .endm
        .macro return_handler name
        .weak \name
        .type \name, %function
        .thumb_func
\name:  bx lr
        .size \name, . - \name
        .endm

        loop_handler NMI_Handler
        loop_handler HardFault_Handler
        loop_handler MemManage_Handler
        loop_handler BusFault_Handler
        loop_handler UsageFault_Handler
        loop_handler Default_Handler
        return_handler SVC_Handler
        return_handler DebugMon_Handler
        return_handler PendSV_Handler
        return_handler SysTick_Handler

        .weak IRQ0_Handler
        .thumb_set IRQ0_Handler, Default_Handler
        .weak IRQ1_Handler
        .thumb_set IRQ1_Handler, Default_Handler
        .weak IRQ2_Handler
        .thumb_set IRQ2_Handler, Default_Handler
        .weak IRQ3_Handler
        .thumb_set IRQ3_Handler, Default_Handler
        .weak IRQ4_Handler
        .thumb_set IRQ4_Handler, Default_Handler
        .weak IRQ5_Handler
        .thumb_set IRQ5_Handler, Default_Handler
        .weak IRQ6_Handler
        .thumb_set IRQ6_Handler, Default_Handler
        .weak IRQ7_Handler
        .thumb_set IRQ7_Handler, Default_Handler
        .weak IRQ8_Handler
        .thumb_set IRQ8_Handler, Default_Handler
        .weak IRQ9_Handler
        .thumb_set IRQ9_Handler, Default_Handler
        .weak IRQ10_Handler
        .thumb_set IRQ10_Handler, Default_Handler
        .weak IRQ11_Handler
        .thumb_set IRQ11_Handler, Default_Handler
        .weak IRQ12_Handler
        .thumb_set IRQ12_Handler, Default_Handler
        .weak IRQ13_Handler
        .thumb_set IRQ13_Handler, Default_Handler
        .weak IRQ14_Handler
        .thumb_set IRQ14_Handler, Default_Handler
        .weak IRQ15_Handler
        .thumb_set IRQ15_Handler, Default_Handler
        .weak IRQ16_Handler
        .thumb_set IRQ16_Handler, Default_Handler
        .weak IRQ17_Handler
        .thumb_set IRQ17_Handler, Default_Handler
        .weak IRQ18_Handler
        .thumb_set IRQ18_Handler, Default_Handler
        .weak IRQ19_Handler
        .thumb_set IRQ19_Handler, Default_Handler
        .weak IRQ20_Handler
        .thumb_set IRQ20_Handler, Default_Handler
        .weak IRQ21_Handler
        .thumb_set IRQ21_Handler, Default_Handler
        .weak IRQ22_Handler
        .thumb_set IRQ22_Handler, Default_Handler
        .weak IRQ23_Handler
        .thumb_set IRQ23_Handler, Default_Handler
        .weak IRQ24_Handler
        .thumb_set IRQ24_Handler, Default_Handler
        .weak IRQ25_Handler
        .thumb_set IRQ25_Handler, Default_Handler
        .weak IRQ26_Handler
        .thumb_set IRQ26_Handler, Default_Handler
        .weak IRQ27_Handler
        .thumb_set IRQ27_Handler, Default_Handler
        .weak IRQ28_Handler
        .thumb_set IRQ28_Handler, Default_Handler
        .weak IRQ29_Handler
        .thumb_set IRQ29_Handler, Default_Handler
        .weak IRQ30_Handler
        .thumb_set IRQ30_Handler, Default_Handler
        .weak IRQ31_Handler
        .thumb_set IRQ31_Handler, Default_Handler
        .weak IRQ32_Handler
        .thumb_set IRQ32_Handler, Default_Handler
        .weak IRQ33_Handler
        .thumb_set IRQ33_Handler, Default_Handler
        .weak IRQ34_Handler
        .thumb_set IRQ34_Handler, Default_Handler
        .weak IRQ35_Handler
        .thumb_set IRQ35_Handler, Default_Handler
        .weak IRQ36_Handler
        .thumb_set IRQ36_Handler, Default_Handler
        .weak IRQ37_Handler
        .thumb_set IRQ37_Handler, Default_Handler
        .weak IRQ38_Handler
        .thumb_set IRQ38_Handler, Default_Handler
        .weak IRQ39_Handler
        .thumb_set IRQ39_Handler, Default_Handler
        .weak IRQ40_Handler
        .thumb_set IRQ40_Handler, Default_Handler
        .weak IRQ41_Handler
        .thumb_set IRQ41_Handler, Default_Handler
        .weak IRQ42_Handler
        .thumb_set IRQ42_Handler, Default_Handler
        .weak IRQ43_Handler
        .thumb_set IRQ43_Handler, Default_Handler
        .weak IRQ44_Handler
        .thumb_set IRQ44_Handler, Default_Handler
        .weak IRQ45_Handler
        .thumb_set IRQ45_Handler, Default_Handler
        .weak IRQ46_Handler
        .thumb_set IRQ46_Handler, Default_Handler
        .weak IRQ47_Handler
        .thumb_set IRQ47_Handler, Default_Handler
        .weak IRQ48_Handler
        .thumb_set IRQ48_Handler, Default_Handler
        .weak IRQ49_Handler
        .thumb_set IRQ49_Handler, Default_Handler
        .weak IRQ50_Handler
        .thumb_set IRQ50_Handler, Default_Handler
        .weak IRQ51_Handler
        .thumb_set IRQ51_Handler, Default_Handler
        .weak IRQ52_Handler
        .thumb_set IRQ52_Handler, Default_Handler
        .weak IRQ53_Handler
        .thumb_set IRQ53_Handler, Default_Handler
        .weak IRQ54_Handler
        .thumb_set IRQ54_Handler, Default_Handler
        .weak IRQ55_Handler
        .thumb_set IRQ55_Handler, Default_Handler
        .weak IRQ56_Handler
        .thumb_set IRQ56_Handler, Default_Handler
        .weak IRQ57_Handler
        .thumb_set IRQ57_Handler, Default_Handler
        .weak IRQ58_Handler
        .thumb_set IRQ58_Handler, Default_Handler
        .weak IRQ59_Handler
        .thumb_set IRQ59_Handler, Default_Handler
        .weak IRQ60_Handler
        .thumb_set IRQ60_Handler, Default_Handler
        .weak IRQ61_Handler
        .thumb_set IRQ61_Handler, Default_Handler
        .weak IRQ62_Handler
        .thumb_set IRQ62_Handler, Default_Handler
        .weak IRQ63_Handler
        .thumb_set IRQ63_Handler, Default_Handler
        .weak IRQ64_Handler
        .thumb_set IRQ64_Handler, Default_Handler
        .weak IRQ65_Handler
        .thumb_set IRQ65_Handler, Default_Handler
        .weak IRQ66_Handler
        .thumb_set IRQ66_Handler, Default_Handler
        .weak IRQ67_Handler
        .thumb_set IRQ67_Handler, Default_Handler
        .weak IRQ68_Handler
        .thumb_set IRQ68_Handler, Default_Handler
        .weak IRQ69_Handler
        .thumb_set IRQ69_Handler, Default_Handler
        .weak IRQ70_Handler
        .thumb_set IRQ70_Handler, Default_Handler
        .weak IRQ71_Handler
        .thumb_set IRQ71_Handler, Default_Handler
        .weak IRQ72_Handler
        .thumb_set IRQ72_Handler, Default_Handler
        .weak IRQ73_Handler
        .thumb_set IRQ73_Handler, Default_Handler
        .weak IRQ74_Handler
        .thumb_set IRQ74_Handler, Default_Handler
        .weak IRQ75_Handler
        .thumb_set IRQ75_Handler, Default_Handler
        .weak IRQ76_Handler
        .thumb_set IRQ76_Handler, Default_Handler
        .weak IRQ77_Handler
        .thumb_set IRQ77_Handler, Default_Handler
        .weak IRQ78_Handler
        .thumb_set IRQ78_Handler, Default_Handler
        .weak IRQ79_Handler
        .thumb_set IRQ79_Handler, Default_Handler
        .weak IRQ80_Handler
        .thumb_set IRQ80_Handler, Default_Handler
        .weak IRQ81_Handler
        .thumb_set IRQ81_Handler, Default_Handler
        .weak IRQ82_Handler
        .thumb_set IRQ82_Handler, Default_Handler
        .weak IRQ83_Handler
        .thumb_set IRQ83_Handler, Default_Handler
        .weak IRQ84_Handler
        .thumb_set IRQ84_Handler, Default_Handler
        .weak IRQ85_Handler
        .thumb_set IRQ85_Handler, Default_Handler
        .weak IRQ86_Handler
        .thumb_set IRQ86_Handler, Default_Handler
        .weak IRQ87_Handler
        .thumb_set IRQ87_Handler, Default_Handler
        .weak IRQ88_Handler
        .thumb_set IRQ88_Handler, Default_Handler
        .weak IRQ89_Handler
        .thumb_set IRQ89_Handler, Default_Handler
        .weak IRQ90_Handler
        .thumb_set IRQ90_Handler, Default_Handler

@ delay: r0 passes of nop/subs/bne, 4 cycles each but the last.
        .global delay
        .type delay, %function
        .thumb_func
delay:  nop
        subs r0, #1
        bne delay
        bx lr
        .size delay, . - delay

@ The end of every program.
        .global done
        .type done, %function
        .thumb_func
done:   b done
        .size done, . - done

        .bss
        .align 3
        .global params, results
params: .space 64
results: .space 256
        .text

