@ One SPI3 byte and one USART1 character, with their pins configured for
@ the peripheral (params[0] = 1) or left at reset (params[0] = 0).
        .include "common.inc"

        .global Reset_Handler
        .type Reset_Handler, %function
        .thumb_func
Reset_Handler:
        ldr r0, =0x40023800          @ RCC
        movs r1, #3                  @ AHB1ENR: GPIOA, GPIOB
        str r1, [r0, #0x30]
        mov r1, #(1 << 15)           @ APB1ENR: SPI3
        str r1, [r0, #0x40]
        movs r1, #(1 << 4)           @ APB2ENR: USART1
        str r1, [r0, #0x44]
        ldr r4, =params
        ldr r4, [r4]
        cbz r4, 1f
        ldr r0, =0x40020400          @ GPIOB: PB3, PB4, PB5 alternate, AF6
        ldr r1, [r0]
        orr r1, r1, #(0x2A << 6)
        str r1, [r0]
        ldr r1, =0x00666000
        str r1, [r0, #0x20]
        ldr r0, =0x40020000          @ GPIOA: PA9 alternate, AF7
        ldr r1, [r0]
        orr r1, r1, #(2 << 18)
        str r1, [r0]
        mov r1, #(7 << 4)
        str r1, [r0, #0x24]
1:      ldr r0, =0x40003C00          @ SPI3: master, SSM/SSI, /4, enabled
        ldr r1, =0x034D
        str r1, [r0]
        movs r1, #0x8C
        strb r1, [r0, #0x0C]
        ldr r0, =0x40011000          @ USART1: BRR 0x8B, UE, TE
        movs r1, #0x8B
        str r1, [r0, #0x08]
        ldr r1, =0x2008
        str r1, [r0, #0x0C]
        movs r1, #'K'
        str r1, [r0, #0x04]
        b done
        .size Reset_Handler, . - Reset_Handler
