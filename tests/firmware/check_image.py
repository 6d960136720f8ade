#!/usr/bin/env python3
"""Checks of the linked firmware image, read from its ELF file.

  check_image.py <acqdemo.elf> vector_table | no_allocator | platform_hooks

vector_table: the table sits at the start of flash with 16 core and 91
device entries: word 0 the top of the 1024-byte stack, word 1 the reset
entry, the system's handlers at their entries (USART1 at device entry 37,
SPI3 at 51), zero in the reserved words (core 7-10 and 13, device 79) and
the one shared Default_Handler in every other device entry.

no_allocator: nothing that allocates is linked (malloc and its family,
sbrk, operator new and delete, the exception and atexit runtimes) and the
image defines no heap.

platform_hooks: the image links the system's own platform hooks (global
definitions), not the platform's empty weak defaults.
"""
import os
import sys

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from elf32 import Elf32  # noqa: E402

FLASH_START = 0x08000000
RAM = range(0x20000000, 0x20030000)
CORE, DEVICE = 16, 91
STACK_BYTES = 1024

CORE_HANDLERS = {
    2: "NMI_Handler", 3: "HardFault_Handler", 4: "MemManage_Handler", 5: "BusFault_Handler",
    6: "UsageFault_Handler", 11: "SVC_Handler", 12: "DebugMon_Handler", 14: "PendSV_Handler",
    15: "SysTick_Handler",
}
DEVICE_HANDLERS = {37: "USART1_IRQHandler", 51: "SPI3_IRQHandler"}
RESERVED = {7, 8, 9, 10, 13, CORE + 79}

ALLOCATORS = {
    "malloc", "free", "calloc", "realloc", "reallocarray", "memalign", "aligned_alloc",
    "posix_memalign", "valloc", "pvalloc", "cfree", "_malloc_r", "_free_r", "_calloc_r",
    "_realloc_r", "__malloc_malloc", "__malloc_free", "sbrk", "_sbrk", "_sbrk_r", "brk",
    "__cxa_atexit", "atexit", "__cxa_allocate_exception", "__cxa_throw",
    "__gxx_personality_v0", "__cxa_guard_acquire", "__heap_start", "__heap_end",
}
PLATFORM_HOOKS = ("HAL_MspInit", "HAL_SPI_MspInit", "HAL_UART_MspInit")
OPERATOR_PREFIXES = ("_Znw", "_Zna", "_Zdl", "_Zda")  # new, new[], delete, delete[]


def check_vector_table(elf, problems):
    table = elf.section(".isr_vector")
    if table is None or table.addr != FLASH_START or table.size < 4 * (CORE + DEVICE):
        problems.append(f"no vector table of {CORE + DEVICE} words at 0x{FLASH_START:08x}")
        return
    words = elf.words(FLASH_START, CORE + DEVICE)

    def address(name):
        sym = elf.symbol(name)
        if sym is None:
            problems.append(f"{name} is not defined")
            return None
        return sym.value

    def expect(entry, name, value):
        if value is not None and words[entry] != value:
            problems.append(f"entry {entry}: 0x{words[entry]:08x}, expected {name} 0x{value:08x}")

    top, bottom = address("__stack_top"), address("__stack_bottom")
    expect(0, "__stack_top", top)
    if top is not None and bottom is not None:
        if top - bottom != STACK_BYTES or top not in RAM or top % 8:
            problems.append(f"stack 0x{bottom:08x}..0x{top:08x}: not {STACK_BYTES} bytes, "
                            "8-byte aligned, in RAM")

    reset = address("Reset_Handler")
    expect(1, "Reset_Handler", reset)
    if reset is not None and elf.entry != reset:
        problems.append(f"ELF entry 0x{elf.entry:08x} is not Reset_Handler")

    default = address("Default_Handler")
    handlers = {**CORE_HANDLERS, **{CORE + irq: name for irq, name in DEVICE_HANDLERS.items()}}
    for entry, name in handlers.items():
        value = address(name)
        expect(entry, name, value)
        sym = elf.symbol(name)
        if sym is not None and (sym.bind != 1 or value == default):
            problems.append(f"{name} is still the start-up's default, not the system's handler")

    for entry in range(2, CORE + DEVICE):
        if entry in RESERVED:
            if words[entry] != 0:
                problems.append(f"reserved entry {entry} holds 0x{words[entry]:08x}, not 0")
        elif entry >= CORE and entry not in handlers:
            expect(entry, "Default_Handler", default)
        if words[entry] and not words[entry] & 1:
            problems.append(f"entry {entry}: 0x{words[entry]:08x} is not a Thumb address")

    finished = address("main_returned")
    if finished is not None and finished == default:
        problems.append("main_returned shares its address with Default_Handler")


def check_no_allocator(elf, problems):
    for sym in elf.symbols:
        if sym.name in ALLOCATORS or sym.name.startswith(OPERATOR_PREFIXES):
            state = "defined" if sym.shndx != 0 else "referenced"
            problems.append(f"{sym.name} is {state} in the image")


def check_platform_hooks(elf, problems):
    for name in PLATFORM_HOOKS:
        sym = elf.symbol(name)
        if sym is None or sym.shndx == 0:
            problems.append(f"{name} is not defined in the image")
        elif sym.bind != 1:
            problems.append(f"{name} is the platform's weak default, not the system's hook")


CHECKS = {"vector_table": check_vector_table, "no_allocator": check_no_allocator,
          "platform_hooks": check_platform_hooks}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in CHECKS:
        sys.exit(__doc__)
    elf = Elf32(sys.argv[1])
    problems = []
    CHECKS[sys.argv[2]](elf, problems)
    for problem in problems:
        print(f"FAIL: {problem}")
    if problems:
        sys.exit(1)
    print(f"{sys.argv[2]}: ok")


if __name__ == "__main__":
    main()
