# A breakpoint, the call stack, a return value, the registers and SPI3's
# registers read while halted; then detach: the board runs on.
set confirm off
break kolva_get_id
continue
bt
finish
info registers
x/4wx 0x40003C00
x/1wx 0x4001100C
monitor time
monitor frames 2
detach
