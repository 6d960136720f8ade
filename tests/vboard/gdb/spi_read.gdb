# Reads of SPI3 while a received byte waits in DR (SR.RXNE set): SR before
# and after the read of DR is the same; reads where no model answers are
# errors to GDB and nothing to the firmware. The run after the session is
# the run without GDB.
# vboard: --scenario @SOURCE@/sim/vboard/scenarios/demo.scenario --seconds 6
set confirm off
break SPI3_IRQHandler if (*(unsigned*)0x40003C08 & 1)
continue
p/x *(unsigned*)0x40003C08
x/1wx 0x40003C0C
p/x *(unsigned*)0x40003C08
p/x *hspi3.Instance
python
for address in ("0x40008000", "0xe0001004", "0x60000000"):
    try:
        gdb.execute("x/1wx " + address)
    except gdb.MemoryError as e:
        print("unmapped:", e)
end
x/2wx 0x22000000
p/x *(unsigned*)0x40003C08
delete
detach
