@ A console that never stops: a line of 20 000 characters (a and b in
@ turn), a line of two bytes that are not UTF-8 (0xFF 0xFE), then "tick"
@ every 10 ms for ever. USART1 at 1 Mbaud (BRR 16 at 16 MHz).
        .include "common.inc"

        .global Reset_Handler
        .type Reset_Handler, %function
        .thumb_func
Reset_Handler:
        ldr r0, =0x40023800          @ RCC
        movs r1, #1                  @ AHB1ENR: GPIOA
        str r1, [r0, #0x30]
        movs r1, #(1 << 4)           @ APB2ENR: USART1
        str r1, [r0, #0x44]
        ldr r0, =0x40020000          @ GPIOA: PA9 alternate, AF7
        ldr r1, [r0]
        orr r1, r1, #(2 << 18)
        str r1, [r0]
        mov r1, #(7 << 4)
        str r1, [r0, #0x24]
        ldr r6, =0x40011000          @ USART1: BRR 16, UE, TE
        movs r1, #16
        str r1, [r6, #0x08]
        ldr r1, =0x2008
        str r1, [r6, #0x0C]
        ldr r5, =20000
1:      movs r0, #'a'
        tst r5, #1
        it ne
        movne r0, #'b'
        bl putc
        subs r5, #1
        bne 1b
        movs r0, #'\n'
        bl putc
        movs r0, #0xFF
        bl putc
        movs r0, #0xFE
        bl putc
        movs r0, #'\n'
        bl putc
2:      ldr r4, =tick
3:      ldrb r0, [r4], #1
        cbz r0, 4f
        bl putc
        b 3b
4:      ldr r0, =40000               @ 10 ms
        bl delay
        b 2b
        .size Reset_Handler, . - Reset_Handler

@ putc: r0 to USART1 once its data register is empty (SR.TXE).
        .type putc, %function
        .thumb_func
putc:   ldr r1, [r6]
        tst r1, #(1 << 7)
        beq putc
        str r0, [r6, #0x04]
        bx lr
        .size putc, . - putc

        .section .rodata
tick:   .asciz "tick\n"
