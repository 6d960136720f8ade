# `monitor reset` puts the board back at power-on; GDB keeps the registers
# it read before until told to read them again (the `reset` command of
# scripts/debug.sh does both).
set confirm off
break kolva_get_id
continue
delete
monitor reset
maintenance flush register-cache
info registers pc sp xpsr
p $pc == Reset_Handler
p/x $sp == *(unsigned *) 0x08000000
p uwTick
detach
