# Without --realtime a halt takes no simulated time: nothing counts while
# the core sits at a breakpoint, whatever the freeze bits, and the IWDG
# never runs out there.
break watchdog_fed
continue
set $tim2 = *(unsigned int *)0x40000024
set $tim3 = *(unsigned int *)0x40000424
set *(unsigned int *)0xE0042008 = 0
shell sleep 0.3
print *(unsigned int *)0x40000024 - $tim2
print *(unsigned int *)0x40000424 - $tim3
continue
info symbol $pc
kill
