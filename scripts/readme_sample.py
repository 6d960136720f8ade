#!/usr/bin/env python3
"""The README's sample run, taken from a real run of the demo.

  readme_sample.py update|check --vboard EXE --elf ELF --scenario FILE --readme README.md

Runs the image on the virtual board as scripts/run-demo.sh does and builds
the sample: the command, the console (standard output) and the run summary
(standard error), each exactly as the board printed it, with the console's
carriage returns left out. `update` writes it between the README's sample
markers; `check` fails, showing the difference, when the README's sample is
not that run.
"""
import argparse
import difflib
import subprocess
import sys

BEGIN = "<!-- sample run: scripts/update-readme-sample.sh writes the block below -->"
END = "<!-- end of sample run -->"
COMMAND = "$ scripts/run-demo.sh"


def real_run(args):
    run = subprocess.run([args.vboard, "--scenario", args.scenario, args.elf],
                         capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"error: the demo run failed ({run.returncode}):\n{run.stderr}")
    text = (run.stdout + run.stderr).replace("\r", "")
    return f"```\n{COMMAND}\n{text.rstrip(chr(10))}\n```\n"


def split(readme_text, path):
    begin, end = readme_text.find(BEGIN), readme_text.find(END)
    if begin < 0 or end < begin:
        sys.exit(f"error: {path} has no sample markers:\n  {BEGIN}\n  {END}")
    start = begin + len(BEGIN) + 1
    return readme_text[:start], readme_text[start:end], readme_text[end:]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=("update", "check"))
    parser.add_argument("--vboard", required=True)
    parser.add_argument("--elf", required=True)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--readme", required=True)
    args = parser.parse_args()

    with open(args.readme, encoding="utf-8") as f:
        text = f.read()
    head, sample, tail = split(text, args.readme)
    fresh = real_run(args)
    if args.mode == "update":
        if sample != fresh:
            with open(args.readme, "w", encoding="utf-8") as f:
                f.write(head + fresh + tail)
        print(f"{args.readme}: sample {'unchanged' if sample == fresh else 'updated'}")
        return
    if sample != fresh:
        sys.stdout.writelines(difflib.unified_diff(
            sample.splitlines(keepends=True), fresh.splitlines(keepends=True),
            f"{args.readme} (sample)", "real run"))
        sys.exit(f"error: the sample in {args.readme} is not a real run; "
                 "scripts/update-readme-sample.sh writes it anew")
    print(f"{args.readme}: the sample equals a real run")


if __name__ == "__main__":
    main()
