#!/usr/bin/env python3
"""Worst-case stack depth of the firmware image, from the linked ELF.

Frames: the compiler's -fstack-usage figures (.su files) for our code; for
everything else (picolibc, libgcc) the frame is read from the function's
own instructions in the image (push/stmdb, vpush, sub sp, pre-indexed
stores to sp). Calls: bl/blx to a function, and tail branches (b.w), which
run the callee on the caller's entry stack. An indirect call (blx/bx
register) may reach any function whose address the image takes (found as a
data or literal word). Recursion makes the depth unbounded: an error.

Depth = main thread (from Reset_Handler) + one exception frame with
floating-point context (26 words, plus the alignment word the core may add)
+ the deepest handler. Handlers share one priority and never nest.

The build fails only when this static bound exceeds the stack the linker
script reserves. With --vboard the report adds the measured figure: the
deepest the demo's stack went in a run of the image on the virtual board.
"""
import argparse
import glob
import os
import re
import struct
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from elf32 import Elf32, STT_FUNC  # noqa: E402

FP_EXCEPTION_FRAME = 26 * 4
ALIGNMENT_WORD = 4
VECTOR_COUNT = 16 + 91
SHN_ABS = 0xFFF1  # absolute symbols (--defsym aliases): no code of their own

_FUNC_HEADER = re.compile(r"^([0-9a-f]{8}) <(.+)>:$")
_INSN = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
_TARGET = re.compile(r"^([0-9a-f]+) <")
_REGLIST = re.compile(r"\{([^}]*)\}")


def reg_count(operands):
    m = _REGLIST.search(operands)
    if not m:
        return 0
    count = 0
    for part in m[1].split(","):
        part = part.strip()
        if "-" in part:
            lo, hi = part.split("-")
            count += int(hi.strip()[1:]) - int(lo.strip()[1:]) + 1
        elif part:
            count += 1
    return count


def sp_decrement(mnemonic, operands):
    """Bytes by which one instruction lowers sp (None: not statically known)."""
    base = mnemonic.split(".")[0]
    ops = operands.split(";")[0].split("@")[0].strip()
    if base == "push" or (base == "stmdb" and ops.startswith("sp!")):
        return 4 * reg_count(ops)
    if base == "vpush" or (base == "vstmdb" and ops.startswith("sp!")):
        size = 8 if re.search(r"\bd\d", ops) else 4
        return size * reg_count(ops)
    if base in ("sub", "subw") and re.match(r"sp,\s*(sp,\s*)?#", ops):
        return int(re.search(r"#(\d+)", ops)[1])
    if base in ("sub", "subw") and re.match(r"sp,\s*(sp,\s*)?r", ops):
        return None
    m = re.search(r"\[sp,\s*#-(\d+)\]!", ops)
    if m and base in ("str", "strd", "strb", "strh"):
        return int(m[1])
    return 0


def su_key(name):
    """Comparable name: qualified, no return type, parameters, templates or clone suffix."""
    name = re.sub(r"\s*\[clone [^\]]*\]", "", name)
    name = re.sub(r"\s*\[with [^\]]*\]", "", name)
    name = name.replace("{anonymous}", "(anonymous namespace)")
    # drop the parameter list (the last top-level parenthesis group) and what follows
    depth = 0
    for i in range(len(name) - 1, -1, -1):
        if name[i] == ")":
            depth += 1
        elif name[i] == "(":
            depth -= 1
            if depth == 0 and not name[:i].endswith("anonymous namespace"):
                name = name[:i]
                break
    # drop template arguments
    out, depth = [], 0
    for ch in name:
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
        elif depth == 0:
            out.append(ch)
    name = "".join(out).strip()
    # drop the return type: the qualified name is the last space-free token,
    # "(anonymous namespace)" counted as one
    name = name.replace("(anonymous namespace)", "(anonymous_namespace)")
    name = name.split(" ")[-1]
    return name.replace("(anonymous_namespace)", "(anonymous namespace)")


def read_su(directory):
    frames, dynamic = {}, set()
    for path in glob.glob(os.path.join(directory, "**", "*.su"), recursive=True):
        if "CompilerId" in path:
            continue
        with open(path, encoding="utf-8") as f:
            for line in f:
                parts = line.rstrip("\n").split("\t")
                if len(parts) != 3:
                    continue
                where, size, qualifier = parts
                name = where.split(":", 3)[3] if where.count(":") >= 3 else where
                key = su_key(name)
                # by qualified name, and by bare name for functions whose
                # symbol is not qualified (extern "C" in an unnamed namespace)
                for k in (key, "::" + key.rsplit("::", 1)[-1]):
                    frames[k] = max(frames.get(k, 0), int(size))
                    if "dynamic" in qualifier and "bounded" not in qualifier:
                        dynamic.add(k)
    return frames, dynamic


def demangled(nm, elf_path):
    out = subprocess.run([nm, "-C", elf_path], check=True, capture_output=True, text=True).stdout
    names = {}
    for line in out.splitlines():
        fields = line.split(" ", 2)
        if len(fields) == 3 and fields[1] in "tTwW":
            names.setdefault(int(fields[0], 16), []).append(fields[2])
    return names


def disassemble(objdump, elf_path):
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", elf_path],
                         check=True, capture_output=True, text=True).stdout
    functions, current = {}, None
    for line in out.splitlines():
        m = _FUNC_HEADER.match(line)
        if m:
            current = int(m[1], 16)
            functions[current] = []
            continue
        m = _INSN.match(line)
        if m and current is not None:
            functions[current].append((int(m[1], 16), m[2], m[3]))
    return functions


def measured_line(args, stack_size):
    """The stack figure of the board's run summary (standard error)."""
    command = [args.vboard] + (["--scenario", args.scenario] if args.scenario else []) + [args.elf]
    run = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if run.returncode != 0:
        sys.exit(f"error: the virtual board failed ({run.returncode}):\n{run.stderr}")
    used = re.search(r"(\d+) of \d+ stack bytes used", run.stderr)
    if used:
        used = int(used.group(1))
        return (f"  measured high-water mark: {used:>5} of the {stack_size}-byte stack "
                f"({stack_size - used} spare; the demo on the virtual board)")
    line = next((l.strip() for l in run.stderr.splitlines() if "stack" in l.lower()), "none")
    return f"  measured on the virtual board: {line}"


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--elf", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--nm", required=True)
    parser.add_argument("--su-dir", required=True)
    parser.add_argument("--stack-size", type=int, required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--vboard", help="the virtual board: measure a run of the image on it")
    parser.add_argument("--scenario", help="scenario file for the measured run")
    args = parser.parse_args()

    elf = Elf32(args.elf)
    funcs = {}  # start address -> (name, size)
    for sym in elf.symbols:
        if sym.kind == STT_FUNC and sym.shndx not in (0, SHN_ABS) and sym.size:
            start = sym.value & ~1
            if start not in funcs or sym.bind == 1:  # prefer global names
                funcs[start] = (sym.name, sym.size)
    names = demangled(args.nm, args.elf)
    su_frames, su_dynamic = read_su(args.su_dir)
    code = disassemble(args.objdump, args.elf)

    def owner(addr):
        for start, (_, size) in funcs.items():
            if start <= addr < start + size:
                return start
        return None

    # Address-taken functions: words equal to a function's Thumb address,
    # outside the vector table (whose entries are roots of their own).
    vectors = elf.section(".isr_vector")
    thumb_entries = {start | 1 for start in funcs}
    address_taken = set()
    for sec in elf.sections:
        if not (sec.flags & 0x2) or sec.type == 8 or sec is vectors or sec.size < 4:
            continue
        blob = elf.data[sec.offset:sec.offset + sec.size]
        for off in range(0, len(blob) - 3, 2):
            word = struct.unpack_from("<I", blob, off)[0]
            if word in thumb_entries:
                address_taken.add(word & ~1)

    frame, source, calls, tails, indirect, unknown = {}, {}, {}, {}, set(), []
    for start, (name, size) in funcs.items():
        insns = code.get(start, [])
        disasm_frame, dynamic = 0, False
        calls[start], tails[start] = set(), set()
        for addr, mnemonic, operands in insns:
            dec = sp_decrement(mnemonic, operands)
            if dec is None:
                dynamic = True
            else:
                disasm_frame += dec
            base = mnemonic.split(".")[0]
            target = _TARGET.match(operands)
            if base in ("bl", "blx") and target:
                callee = owner(int(target[1], 16))
                if callee is not None:
                    calls[start].add(callee)
            elif base == "b" and target:
                callee = owner(int(target[1], 16))
                if callee is not None and callee != start:
                    tails[start].add(callee)
            elif base == "blx" or (base == "bx" and not operands.startswith("lr")):
                indirect.add(start)
        keys = {su_key(n) for n in names.get(start, [])} | {su_key(name)}
        matched = [su_frames[k] for k in keys if k in su_frames]
        if not matched:
            keys = {"::" + k.rsplit("::", 1)[-1] for k in keys}
            matched = [su_frames[k] for k in keys if k in su_frames]
        if matched:
            frame[start], source[start] = max(matched), "su"
            dynamic = any(k in su_dynamic for k in keys)
        else:
            frame[start], source[start] = disasm_frame, "image"
        if dynamic:
            unknown.append(name)

    for start in indirect:
        calls[start] |= address_taken

    depth, best, state = {}, {}, {}

    def visit(start, trail):
        if state.get(start) == "done":
            return depth[start]
        if state.get(start) == "active":
            loop = [funcs[a][0] for a in trail[trail.index(start):]] + [funcs[start][0]]
            sys.exit("error: recursion, stack depth unbounded: " + " -> ".join(loop))
        state[start] = "active"
        trail.append(start)
        deepest, via, tail = 0, None, False
        for callee in calls[start]:
            d = visit(callee, trail)
            if d > deepest:
                deepest, via, tail = d, callee, False
        value = frame[start] + deepest
        for callee in tails[start]:
            d = visit(callee, trail)
            if d > value:
                value, via, tail = d, callee, True
        trail.pop()
        state[start] = "done"
        depth[start], best[start] = value, (via, tail)
        return value

    def chain(start):
        steps, tail = [], False
        while start is not None:
            steps.append((start, tail))
            start, tail = best[start]
        return steps

    def symbol_addr(name):
        sym = elf.symbol(name)
        if sym is None:
            sys.exit(f"error: no symbol {name} in the image")
        return sym.value & ~1

    reserved = symbol_addr("__stack_top") - symbol_addr("__stack_bottom")
    if reserved != args.stack_size:
        sys.exit(f"error: the image reserves {reserved} bytes of stack, not {args.stack_size}")
    table = elf.words(vectors.addr, VECTOR_COUNT)
    main_root = symbol_addr("Reset_Handler")
    main_depth = visit(main_root, [])
    handlers = sorted({w & ~1 for i, w in enumerate(table) if i >= 2 and w} - {main_root})
    handler_depths = {h: visit(h, []) for h in handlers if h in funcs}
    worst_handler = max(handler_depths, key=lambda h: handler_depths[h])
    exception = FP_EXCEPTION_FRAME + ALIGNMENT_WORD + handler_depths[worst_handler]
    total = main_depth + exception

    lines = []
    out = lines.append
    out("acqdemo stack report (bytes)")

    def print_chain(root):
        for addr, tail in chain(root):
            name = funcs[addr][0]
            pretty = names.get(addr, [name])[0]
            how = "(tail call) " if tail else ""
            out(f"      {frame[addr]:>5}  {how}{pretty}  [{source[addr]}]")

    out("  frame sizes: [su] compiler's -fstack-usage, [image] read from the instructions")
    out(f"  main thread, deepest chain: {main_depth}")
    print_chain(main_root)
    out(f"  exception entry with FP context: {FP_EXCEPTION_FRAME} + {ALIGNMENT_WORD} alignment")
    out(f"  deepest handler: {handler_depths[worst_handler]}")
    print_chain(worst_handler)
    out(f"  static worst case:        {total:>5} of the {args.stack_size}-byte stack "
        f"({args.stack_size - total} spare)")
    if args.vboard:
        out(measured_line(args, args.stack_size))
    if unknown:
        out("  frames not statically known: " + ", ".join(sorted(set(unknown))))
    report = "\n".join(lines) + "\n"
    # The run with the board follows the firmware build, which has printed
    # the chains already: only the two figures again.
    sys.stdout.write("".join(l + "\n" for l in lines[-2:]) if args.vboard else report)
    if unknown:
        sys.exit("error: functions with a dynamic frame; the depth is not bounded")
    if total > args.stack_size:
        sys.exit(f"error: worst-case stack {total} exceeds the {args.stack_size}-byte stack")
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(report)


if __name__ == "__main__":
    main()
