#!/usr/bin/env python3
"""Link-level checks of the firmware's object modules and image.

  interface  a module's global definitions are exactly its programming
             interface, and what it leaves undefined is provided by the
             objects and libraries it may be linked with
  separate   an object is not part of the image (map file) and cannot be
             linked together with another one (duplicate definitions)
  no-heap    a program that allocates fails to link with the linker script

Each check writes its stamp file only when it passes, so a failed check
runs again on the next build.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile


def nm_symbols(nm, paths, *options):
    out = subprocess.run([nm, *options, *paths], check=True, capture_output=True, text=True).stdout
    symbols = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 2 and not line.endswith(":"):
            symbols[fields[-1]] = fields[-2]
    return symbols


def fail(message):
    print(f"error: {message}", file=sys.stderr)
    sys.exit(1)


def stamp(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def check_interface(args):
    name = os.path.basename(args.object)
    expected = set(filter(None, args.exports.split(",")))
    defined = nm_symbols(args.nm, [args.object], "-g", "--defined-only")
    extra = sorted(set(defined) - expected)
    missing = sorted(expected - set(defined))
    if extra or missing:
        if extra:
            print(f"{name}: exports beyond its interface: " + ", ".join(
                f"{s} ({defined[s]})" for s in extra), file=sys.stderr)
        if missing:
            print(f"{name}: interface not defined: " + ", ".join(missing), file=sys.stderr)
        fail(f"{name} does not export exactly its programming interface")

    undefined = nm_symbols(args.nm, [args.object], "-u")
    provided = nm_symbols(args.nm, args.providers, "-g", "--defined-only") if args.providers else {}
    unresolved = sorted(s for s, t in undefined.items() if t != "w" and s not in provided)
    if unresolved:
        fail(f"{name} needs symbols that none of its allowed providers define: "
             + ", ".join(unresolved))
    print(f"{name}: exports {len(defined)} interface symbols; "
          f"needs {len(undefined)} symbols, all provided")
    stamp(args.stamp, "\n".join(sorted(defined)) + "\n")


def check_separate(args):
    name = os.path.basename(args.object)
    stem = os.path.splitext(name)[0]
    with open(args.map, encoding="utf-8", errors="replace") as f:
        offending = [line.strip() for line in f if re.search(
            rf"(^|[/(\s]){re.escape(stem)}(\.cpp)?\.o(bj)?\b", line)]
    if offending:
        fail(f"the image holds {stem}: {offending[0]}")

    with tempfile.TemporaryDirectory() as tmp:
        result = subprocess.run([args.ld, "-r", "-o", os.path.join(tmp, "joined.o"),
                                 args.object, args.other], capture_output=True, text=True)
    if result.returncode == 0:
        fail(f"{name} and {os.path.basename(args.other)} link together")
    for symbol in filter(None, args.duplicates.split(",")):
        if f"multiple definition of `{symbol}'" not in result.stderr:
            fail(f"linking {name} with {os.path.basename(args.other)} did not fail on "
                 f"{symbol}:\n{result.stderr}")
    print(f"{name}: absent from the image; with {os.path.basename(args.other)} "
          f"the link fails on {args.duplicates.replace(',', ', ')}")
    stamp(args.stamp, result.stderr)


def check_no_heap(args):
    with tempfile.TemporaryDirectory() as tmp:
        command = [args.cxx, *args.flags.split(), f"-T{args.script}", *args.objects,
                   "-o", os.path.join(tmp, "allocates.elf")]
        result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode == 0:
        fail("a program that allocates links: the linker script provides a heap")
    if "__heap_start" not in result.stderr and "__heap_end" not in result.stderr:
        fail("the allocating probe failed to link for another reason than the missing "
             f"heap:\n{result.stderr}")
    print("allocation fails to link: no __heap_start/__heap_end for the allocator")
    stamp(args.stamp, result.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="check", required=True)

    p = sub.add_parser("interface")
    p.add_argument("--nm", required=True)
    p.add_argument("--object", required=True)
    p.add_argument("--exports", required=True, help="comma-separated symbol names")
    p.add_argument("--providers", nargs="*", default=[])
    p.add_argument("--stamp", required=True)
    p.set_defaults(run=check_interface)

    p = sub.add_parser("separate")
    p.add_argument("--ld", required=True)
    p.add_argument("--map", required=True)
    p.add_argument("--object", required=True)
    p.add_argument("--other", required=True)
    p.add_argument("--duplicates", required=True, help="comma-separated symbol names")
    p.add_argument("--stamp", required=True)
    p.set_defaults(run=check_separate)

    p = sub.add_parser("no-heap")
    p.add_argument("--cxx", required=True)
    p.add_argument("--flags", required=True)
    p.add_argument("--script", required=True)
    p.add_argument("--objects", nargs="+", required=True)
    p.add_argument("--stamp", required=True)
    p.set_defaults(run=check_no_heap)

    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
