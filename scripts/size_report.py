#!/usr/bin/env python3
"""Size report of the firmware image: flash and RAM against the project's
budgets (far below what the chip has: 2 MB of flash, 192 KB of SRAM), and
where the bytes go (by module, platform file and library member)."""
import argparse
import os
import sys
from collections import defaultdict

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from elf32 import Elf32, SHF_ALLOC, SHT_NOBITS  # noqa: E402
import mapfile  # noqa: E402

FLASH = (0x08000000, 0x08200000)
RAM = (0x20000000, 0x20030000)


def inside(region, addr):
    return region[0] <= addr < region[1]


def group_of(source):
    short = mapfile.short_source(source)
    if short.startswith("libc.a("):
        return "picolibc", short[7:-1]
    if short.startswith("libgcc.a("):
        return "libgcc", short[9:-1]
    if source.startswith("modules/") or "/modules/" in source:
        return "module", short[:-2]
    if short.startswith("(alignment"):
        return "fill", "alignment"
    if "kolva_platform.dir" in source:
        return "platform", short
    return "image", short


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--elf", required=True)
    parser.add_argument("--map", required=True)
    parser.add_argument("--flash-budget", type=int, required=True)
    parser.add_argument("--ram-budget", type=int, required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    elf = Elf32(args.elf)
    text = data = bss = 0
    for sec in elf.sections:
        if not sec.flags & SHF_ALLOC or sec.size == 0:
            continue
        if inside(FLASH, sec.addr):
            text += sec.size
        elif inside(RAM, sec.addr) and sec.type != SHT_NOBITS:
            data += sec.size
        elif inside(RAM, sec.addr) and sec.name not in (".stack", ".tbss"):
            bss += sec.size  # .tbss is counted through .tbss_space
    stack_bottom = elf.symbol("__stack_bottom").value
    stack_top = elf.symbol("__stack_top").value
    stack = stack_top - stack_bottom
    flash_used = text + data
    ram_used = stack_top - RAM[0]
    padding = ram_used - data - bss - stack

    lines = []
    out = lines.append
    out("acqdemo size report")
    out(f"  text {text}  data {data}  bss {bss}  stack {stack}")

    def budget_line(label, used, budget, chip, detail):
        left = budget - used
        verdict = f"{left} left" if left >= 0 else f"OVER BUDGET by {-left}"
        out(f"  {label:<6}{used:>6} bytes: {100.0 * used / budget:5.1f} % of the {budget}-byte "
            f"project budget, {verdict} (the chip has {chip // 1024} KB)   [{detail}]")

    budget_line("flash", flash_used, args.flash_budget, FLASH[1] - FLASH[0], "text + data image")
    budget_line("RAM", ram_used, args.ram_budget, RAM[1] - RAM[0],
                f"data {data} + bss {bss} + stack {stack}" + (f" + alignment {padding}" if padding else ""))

    groups = defaultdict(int)
    members = defaultdict(int)
    for sec in mapfile.input_sections(args.map):
        if sec.size == 0 or not (inside(FLASH, sec.addr) or
                                 (inside(RAM, sec.addr) and sec.output in (".data", ".tdata"))):
            continue
        group, member = group_of(sec.source)
        if sec.output == ".isr_vector":
            group, member = "image", "vector table"
        groups[group] += sec.size
        members[(group, member)] += sec.size

    out("  where the flash goes:")
    titles = {"module": "object modules (kolva_core, main, kolva_demo, tb_board)",
              "platform": "platform layer", "image": "vector table, start-up, handlers, platform hooks",
              "picolibc": "picolibc (printf and its number conversion)",
              "libgcc": "libgcc (compiler run-time)", "fill": "alignment fill"}
    for group, size in sorted(groups.items(), key=lambda kv: -kv[1]):
        out(f"    {size:>6}  {titles.get(group, group)}")
        parts = sorted(((m, s) for (g, m), s in members.items() if g == group), key=lambda kv: -kv[1])
        shown = parts if len(parts) <= 8 else parts[:7]
        for member, msize in shown:
            out(f"    {'':>6}    {msize:>6}  {member}")
        if len(parts) > len(shown):
            out(f"    {'':>6}    {sum(s for _, s in parts[len(shown):]):>6}  "
                f"{len(parts) - len(shown)} more")

    variables = sorted((s for s in elf.symbols if s.kind == 1 and s.size and inside(RAM, s.value)),
                       key=lambda s: -s.size)
    out("  where the RAM goes: " + ", ".join(f"{s.name} {s.size}" for s in variables)
        + f", stack {stack}")

    report = "\n".join(lines) + "\n"
    sys.stdout.write(report)
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(report)


if __name__ == "__main__":
    main()
