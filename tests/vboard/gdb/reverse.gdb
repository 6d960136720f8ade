# Back in time on the board: breakpoint hits, a reverse step, a reverse
# continue to the previous hit (the same registers and time as when it was
# hit going forward), reverse-next, reverse-finish and reverse-step, then
# on forward; after detach the console and the trace equal a straight run's.
set confirm off
break kolva_ch_data_get
continue
continue
python
hit2 = gdb.execute("info registers", to_string=True) + gdb.execute("monitor time", to_string=True)
end
continue
info args
reverse-stepi
reverse-continue
info args
python
back = gdb.execute("info registers", to_string=True) + gdb.execute("monitor time", to_string=True)
print("registers and time as at the hit going forward" if back == hit2 else "differ:\n" + hit2 + back)
end
delete
next
next
reverse-next
reverse-finish
reverse-step
break kolva_ch_data_get if chan == 4
continue
info args
monitor frames 2
detach
