/* Compute images: code in flash, data in SRAM, a 4 KiB main stack.
 *
 * 128 KiB of SRAM is what both emulators have at 0x20000000 (the F405 peer
 * has no more); the images need far less. No heap: anything that reaches the
 * allocator fails to link for want of __heap_start/__heap_end.
 */
ENTRY(Reset_Handler)

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 1024K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 128K
}

SECTIONS
{
  .isr_vector : { KEEP(*(.isr_vector)) } > FLASH
  .text :
  {
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > FLASH
  .ARM.extab : { *(.ARM.extab*) } > FLASH
  .ARM.exidx : { *(.ARM.exidx*) } > FLASH

  .init_array : { KEEP(*(.preinit_array .init_array .init_array.* .ctors .ctors.*)) } > FLASH
  ASSERT(SIZEOF(.init_array) == 0, "static constructors found: the start-up does not run them")

  /* .data and picolibc's TLS template (.tdata) are copied as one block. */
  .data : ALIGN_WITH_INPUT
  {
    __data_start = .;
    *(.data .data.*)
  } > RAM AT > FLASH
  .tdata : ALIGN_WITH_INPUT
  {
    __tls_base = .;
    *(.tdata .tdata.*)
  } > RAM AT > FLASH
  __data_end = ADDR(.tdata) + SIZEOF(.tdata);
  __data_load = LOADADDR(.data);

  .tbss (NOLOAD) :
  {
    __bss_start = .;
    *(.tbss .tbss.*)
  } > RAM
  __tls_align = MAX(ALIGNOF(.tdata), ALIGNOF(.tbss));
  __arm32_tls_tcb_offset = MAX(8, __tls_align);
  .tbss_space (NOLOAD) : { . = ADDR(.tbss) + SIZEOF(.tbss); } > RAM

  .bss (NOLOAD) :
  {
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > RAM

  .stack (NOLOAD) :
  {
    . = ALIGN(8);
    __stack_bottom = .;
    . += 4096;
    __stack_top = .;
  } > RAM

  /DISCARD/ : { *(.note.GNU-stack) }
}
