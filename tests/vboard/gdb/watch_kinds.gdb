# A read and a write watchpoint on one variable: HAL_IncTick reads uwTick,
# then writes it, and each stop names its own kind. Removing them leaves
# nothing behind: `continue` then runs to the end of the run, which equals
# a run without GDB.
# vboard: --seconds 4
set confirm off
break kolva_get_id
continue
delete
watch uwTick
rwatch uwTick
continue
continue
delete
continue
