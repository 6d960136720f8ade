"""A small reader for 32-bit little-endian ELF files: sections, symbols, and
the bytes at an address. Enough for the firmware's build reports and image
checks; no dependencies beyond the standard library."""
import struct
from dataclasses import dataclass

SHT_SYMTAB = 2
SHT_NOBITS = 8
SHF_ALLOC = 0x2
STT_FUNC = 2


@dataclass
class Section:
    name: str
    type: int
    flags: int
    addr: int
    offset: int
    size: int
    link: int


@dataclass
class Symbol:
    name: str
    value: int
    size: int
    kind: int  # STT_*
    bind: int  # STB_*
    shndx: int


class Elf32:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        if self.data[:4] != b"\x7fELF" or self.data[4] != 1 or self.data[5] != 1:
            raise ValueError(f"{path}: not a 32-bit little-endian ELF file")
        (self.type, self.machine, _, self.entry, _, shoff, _, _, _, _, shentsize, shnum,
         shstrndx) = struct.unpack_from("<HHIIIIIHHHHHH", self.data, 16)
        raw = [struct.unpack_from("<IIIIIIIIII", self.data, shoff + i * shentsize)
               for i in range(shnum)]
        names = raw[shstrndx]
        self.sections = [Section(self._string(names[4], r[0]), r[1], r[2], r[3], r[4], r[5], r[6])
                         for r in raw]
        self.symbols = self._read_symbols()

    def _string(self, table_offset, index):
        start = table_offset + index
        return self.data[start:self.data.index(b"\0", start)].decode()

    def _read_symbols(self):
        symbols = []
        for sec in self.sections:
            if sec.type != SHT_SYMTAB:
                continue
            strtab = self.sections[sec.link]
            for off in range(sec.offset, sec.offset + sec.size, 16):
                name, value, size, info, _, shndx = struct.unpack_from("<IIIBBH", self.data, off)
                symbols.append(Symbol(self._string(strtab.offset, name), value, size,
                                      info & 0xF, info >> 4, shndx))
        return symbols

    def section(self, name):
        return next((s for s in self.sections if s.name == name), None)

    def symbol(self, name):
        """The defined symbol of that name (None when absent or undefined)."""
        return next((s for s in self.symbols if s.name == name and s.shndx != 0), None)

    def read(self, addr, size):
        """Bytes at a run-time address, from the section that holds them."""
        for sec in self.sections:
            if (sec.flags & SHF_ALLOC and sec.type != SHT_NOBITS
                    and sec.addr <= addr and addr + size <= sec.addr + sec.size):
                start = sec.offset + addr - sec.addr
                return self.data[start:start + size]
        raise KeyError(f"no initialised section holds 0x{addr:08x}+{size}")

    def words(self, addr, count):
        return list(struct.unpack(f"<{count}I", self.read(addr, 4 * count)))
