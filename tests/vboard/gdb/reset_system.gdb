# `monitor reset system` is a system reset as NRST gives it: the core
# starts again from the reset vector at the next instruction, SRAM keeps
# what the firmware wrote (uwTick), RCC_CSR shows PINRSTF, and the summary
# counts the reset.
set confirm off
break kolva_get_id
continue
delete
p uwTick > 0
monitor reset system
break Reset_Handler
continue
p $pc == Reset_Handler
p uwTick > 0
p/x *(unsigned *) 0x40023874 & 0x04000000
detach
