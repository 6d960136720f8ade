# A scenario event at a simulated time fires while GDB drives the board:
# channel 1 reads 0 V in the first pass and 2 V from the event at 5 s on.
# vboard: --set ch1.voltage=2.0@5
set confirm off
break kolva_ch_data_get if chan == 1
continue
set $out = p_chan_data
finish
printf "first read %.6f V\n", $out[0]
continue
continue
set $out = p_chan_data
finish
printf "third read %.6f V\n", $out[0]
monitor time
detach
