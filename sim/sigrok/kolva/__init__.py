'''
The kolva acquisition module's register protocol, stacked on the 'spi'
decoder (mode 1: CPOL 0, CPHA 1; 8-bit words, MSB first; chip-select
active low).

Each chip-select period is one frame: an address byte (bit 7 set for a
read, the register's sub-address below it), then the register's bytes, from
the module (MISO) for a read and to it (MOSI) for a write.

Annotations per frame: the register by name, read or write, its bytes; the
decoded value (identifier, status flags by name, channel data as the count
and as volts or milliamperes by the last channel-mode byte seen on the bus,
the enable and mode bytes); warnings for frames of the wrong length, for
chip-select released before the register's bytes were all clocked, for a
stall (the address went out and no byte followed) and for sub-addresses the
module does not have.
'''

from .pd import Decoder
