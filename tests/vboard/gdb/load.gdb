# `load` of an image with `b .` over HAL_IncTick's first instruction, after
# a reset and a run of the old one: the flash is erased and programmed
# (vFlashErase, vFlashWrite) and the new code runs.
# vboard: --seconds 3
# patched-image: 8000a18 fee7
set confirm off
break kolva_get_id
continue
delete
monitor reset
load @PATCHED@
p/x *(unsigned short *) HAL_IncTick
break *((char *) HAL_IncTick + 2)
continue
