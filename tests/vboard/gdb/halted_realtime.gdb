# vboard: --realtime
# Paced to the wall clock, the time the core sits halted passes on the
# board: TIM2 counts on, TIM3 and the IWDG stand (their freeze bits set by
# the image). With DBG_IWDG_STOP cleared the IWDG resets the chip while the
# core is halted, and the next continue stops at the reset vector. Going
# back before that stop and forward again passes the same halted time.
break watchdog_fed
continue
set $tim2 = *(unsigned int *)0x40000024
set $tim3 = *(unsigned int *)0x40000424
shell sleep 0.5
print *(unsigned int *)0x40000024 - $tim2 > 4000
print *(unsigned int *)0x40000424 - $tim3
print/x *(unsigned int *)0xE0042008
set *(unsigned int *)0xE0042008 = 2
shell sleep 0.2
continue
monitor why
print/x *(unsigned int *)0x40023874
reverse-stepi
print/x *(unsigned int *)0x40023874
stepi
print/x *(unsigned int *)0x40023874
delete
continue
