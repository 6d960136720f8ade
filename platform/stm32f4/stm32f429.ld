/* Memory layout of the STM32F429 firmware image.
 *
 * Flash: vector table, code, read-only data, the .data image.
 * RAM, in this order: initialised data (.data, then the TLS template
 * .tdata), zeroed data (.tbss, then .bss), the 1024-byte main stack; the
 * initial stack pointer is its top. No heap: without __heap_start and
 * __heap_end anything that reaches the allocator fails to link.
 */
ENTRY(Reset_Handler)

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 2048K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 192K   /* SRAM1, SRAM2, SRAM3 */
}

__stack_size = 1024;

SECTIONS
{
  .isr_vector :
  {
    KEEP(*(.isr_vector))
  } > FLASH

  .text :
  {
    *(.text .text.* .gnu.linkonce.t.*)
    *(.rodata .rodata.* .gnu.linkonce.r.*)
    . = ALIGN(4);
  } > FLASH

  /* Unwind tables: kept together (or dropped together); no exceptions are
   * thrown, but library objects may carry them. */
  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > FLASH
  .ARM.exidx :
  {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } > FLASH

  /* Start-up runs no constructors: dynamic initialisation must not exist. */
  .init_array : { KEEP(*(.preinit_array .init_array .init_array.* .ctors .ctors.*)) } > FLASH
  .fini_array : { KEEP(*(.fini_array .fini_array.* .dtors .dtors.*)) } > FLASH
  ASSERT(SIZEOF(.init_array) == 0, "static constructors found: the start-up does not run them")
  ASSERT(SIZEOF(.fini_array) == 0, "static destructors found: nothing runs after main")

  .data : ALIGN_WITH_INPUT
  {
    __data_start = .;
    *(.data .data.* .gnu.linkonce.d.*)
  } > RAM AT > FLASH

  /* picolibc's thread-local variables (errno): the single thread's TLS
   * block is this static one, .tdata followed by .tbss. */
  .tdata : ALIGN_WITH_INPUT
  {
    __tls_base = .;
    *(.tdata .tdata.* .gnu.linkonce.td.*)
  } > RAM AT > FLASH
  __data_end = ADDR(.tdata) + SIZEOF(.tdata);
  __data_load = LOADADDR(.data);
  ASSERT(LOADADDR(.tdata) - LOADADDR(.data) == ADDR(.tdata) - ADDR(.data),
         ".data and .tdata must be copied as one block")

  .tbss (NOLOAD) :
  {
    __bss_start = .;
    *(.tbss .tbss.* .gnu.linkonce.tb.*)
  } > RAM
  __tls_align = MAX(ALIGNOF(.tdata), ALIGNOF(.tbss));
  __arm32_tls_tcb_offset = MAX(8, __tls_align);

  /* The linker lets the next section overlap .tbss; reserve its bytes. */
  .tbss_space (NOLOAD) :
  {
    . = ADDR(.tbss) + SIZEOF(.tbss);
  } > RAM

  .bss (NOLOAD) :
  {
    *(.bss .bss.* .gnu.linkonce.b.* COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > RAM

  /* The main stack, 8-byte aligned as the AAPCS wants it at calls. */
  .stack (NOLOAD) :
  {
    . = ALIGN(8);
    __stack_bottom = .;
    . += __stack_size;
    __stack_top = .;
  } > RAM

  /DISCARD/ : { *(.note.GNU-stack) *(.gnu_debuglink) }
}
