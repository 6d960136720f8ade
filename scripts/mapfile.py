"""Input sections of a GNU ld map file, with the output section and the
object (or archive member) each came from."""
import re
from dataclasses import dataclass

_OUTPUT = re.compile(r"^(\.\S+|/DISCARD/)(\s+0x[0-9a-f]+\s+0x[0-9a-f]+.*)?$")
_INPUT = re.compile(r"^ (\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
_INPUT_NAME = re.compile(r"^ (\S+)$")
_INPUT_REST = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
_FILL = re.compile(r"^ \*fill\*\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)")


@dataclass
class InputSection:
    output: str
    name: str
    addr: int
    size: int
    source: str  # object path, or archive(member)


def input_sections(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    start = text.find("Linker script and memory map")
    lines = text[start:].splitlines() if start >= 0 else []
    output = None
    pending = None
    for line in lines:
        if pending is not None:
            m = _INPUT_REST.match(line)
            if m:
                yield InputSection(output, pending, int(m[1], 16), int(m[2], 16), m[3].strip())
            pending = None
            continue
        m = _OUTPUT.match(line)
        if m:
            output = m[1]
            continue
        if output is None:
            continue
        m = _FILL.match(line)
        if m:
            yield InputSection(output, "*fill*", int(m[1], 16), int(m[2], 16), "(alignment fill)")
            continue
        m = _INPUT.match(line)
        if m:
            yield InputSection(output, m[1], int(m[2], 16), int(m[3], 16), m[4].strip())
            continue
        m = _INPUT_NAME.match(line)
        if m and not line.startswith(" *"):
            pending = m[1]


def short_source(source):
    """libc.a(foo.o) -> libc.a(foo.o); a/b/modules/x.o -> x.o; CMake objects
    -> their source file name."""
    if "(" in source and source.endswith(")"):
        archive, member = source[:-1].split("(", 1)
        return f"{archive.rsplit('/', 1)[-1]}({member})"
    name = source.rsplit("/", 1)[-1]
    return name[:-4] if name.endswith(".obj") else name
