# A debugger's writes: `set var` on a firmware variable (GDB probes with a
# zero-length binary write first), then `b .` over HAL_IncTick's first
# instruction, which has run many times: the patched code is what runs, so
# the instruction after it is never reached again and the run ends at its
# time. GDB itself writes flash only through `load`, so the patch goes as
# the raw packet a probe's client would send.
# vboard: --seconds 3
set confirm off
break kolva_get_id
continue
set var uwTick = 5
p uwTick
maint packet M8000a18,2:fee7
p/x *(unsigned short *) HAL_IncTick
delete
break *((char *) HAL_IncTick + 2)
continue
