# A write watchpoint on uwTick, which SysTick's handler counts up.
set confirm off
break kolva_get_id
continue
delete
watch uwTick
continue
continue
bt 1
delete
monitor time
kill
