# Firmware side: the image acqdemo and the object modules for the STM32F429.
# Included by the top-level CMakeLists.txt when cross-compiling with
# cmake/arm-none-eabi.cmake (the host build does that as the external project
# `firmware`, into <build>/firmware).
#
# Products in this build directory:
#   acqdemo.elf / .bin / .hex / .map    the image, with a size and a stack report
#   modules/<name>.o                    the object modules kolva_core, main,
#                                       kolva_demo, tb_board, ox_kolva
# Programming a board: `cmake --build <build> --target flash` (from the host
# build, or the same target here) runs OpenOCD over an ST-LINK probe:
#   openocd -f interface/stlink.cfg -f target/stm32f4x.cfg \
#           -c "program acqdemo.elf verify reset exit"
# It needs a connected board and the openocd package.

find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(KOLVA_FLASH_BUDGET 12288 CACHE STRING "Flash budget of the image (text + data), bytes")
set(KOLVA_RAM_BUDGET 1536 CACHE STRING "RAM budget of the image (data + bss + stack), bytes")
set(KOLVA_STACK_SIZE 1024)  # as reserved by the linker script; over it the build fails

set(KOLVA_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/platform/stm32f4/stm32f429.ld)
set(KOLVA_MODULE_DIR ${CMAKE_BINARY_DIR}/modules)
file(MAKE_DIRECTORY ${KOLVA_MODULE_DIR})

# Compile settings shared by every target object.
add_library(kolva_target INTERFACE)
target_include_directories(kolva_target INTERFACE
  ${CMAKE_SOURCE_DIR}/Core/Inc
  ${CMAKE_SOURCE_DIR}/kolva
  ${CMAKE_SOURCE_DIR}/board
  ${CMAKE_SOURCE_DIR}/platform/include)
target_compile_definitions(kolva_target INTERFACE KOLVA_RESET_KEY=${KOLVA_RESET_KEY})
target_link_libraries(kolva_target INTERFACE kolva_warnings)

# The chip side of the platform layer, and what only the image holds.
add_library(kolva_platform OBJECT
  platform/stm32f4/aeabi_f2d.cpp
  platform/stm32f4/hal_cortex.cpp
  platform/stm32f4/hal_gpio.cpp
  platform/stm32f4/hal_rcc.cpp
  platform/stm32f4/hal_spi.cpp
  platform/stm32f4/hal_uart.cpp
  platform/stm32f4/udivmoddi4.cpp
  Core/Src/system_stm32f4xx.cpp)
target_link_libraries(kolva_platform PRIVATE kolva_target)

add_library(kolva_startup OBJECT platform/stm32f4/startup_stm32f429.cpp)
target_link_libraries(kolva_startup PRIVATE kolva_target)
# The handlers and the platform hooks replace the platform's defaults by
# name; only the image holds them.
add_library(kolva_handlers OBJECT Core/Src/stm32f4xx_it.cpp Core/Src/stm32f4xx_hal_msp.cpp)
target_link_libraries(kolva_handlers PRIVATE kolva_target)

# The C library and the compiler run-time of this multilib: providers of the
# symbols the modules may leave undefined besides each other and the platform.
# picolibc's specs file adds Debian's picolibc library path, which gcc's
# -print-file-name does not search.
set(KOLVA_PICOLIBC_DIR /usr/lib/picolibc/arm-none-eabi CACHE PATH "picolibc's installation prefix")
separate_arguments(_kolva_cxx_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${_kolva_cxx_flags} -print-multi-directory
                OUTPUT_VARIABLE _kolva_multilib OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${_kolva_cxx_flags} -print-libgcc-file-name
                OUTPUT_VARIABLE KOLVA_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE)
set(KOLVA_LIBC ${KOLVA_PICOLIBC_DIR}/lib/${_kolva_multilib}/libc.a)
if(NOT EXISTS ${KOLVA_LIBC})
  message(FATAL_ERROR "picolibc for ${_kolva_multilib} not found at ${KOLVA_LIBC}")
endif()

set(KOLVA_CHECK_MODULE ${CMAKE_SOURCE_DIR}/scripts/check_module.py)

# kolva_module(<name> SOURCES ... EXPORTS ... USES <module>...)
#
# Compiles the sources and joins them (ld -r) into modules/<name>.o, one
# relocatable object. A check then holds it to its programming interface:
# its global definitions must be exactly EXPORTS, and everything it leaves
# undefined must come from the modules in USES, the platform or the C
# library; nothing else of the system is needed to link it.
set(KOLVA_MODULES "")
function(kolva_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;EXPORTS;USES")
  add_library(${name}_objects OBJECT ${arg_SOURCES})
  target_link_libraries(${name}_objects PRIVATE kolva_target)
  set(object ${KOLVA_MODULE_DIR}/${name}.o)
  add_custom_command(
    OUTPUT ${object}
    COMMAND ${CMAKE_LINKER} -r -o ${object} $<TARGET_OBJECTS:${name}_objects>
    DEPENDS $<TARGET_OBJECTS:${name}_objects>
    COMMAND_EXPAND_LISTS
    COMMENT "Object module ${name}.o")
  add_custom_target(${name} ALL DEPENDS ${object})
  set(KOLVA_MODULES ${KOLVA_MODULES} ${name} PARENT_SCOPE)
  set(KOLVA_${name}_EXPORTS ${arg_EXPORTS} PARENT_SCOPE)
  set(KOLVA_${name}_USES ${arg_USES} PARENT_SCOPE)
endfunction()

kolva_module(kolva_core
  SOURCES kolva/kolva_core.cpp
  EXPORTS MX_KOLVA_Receive MX_KOLVA_Transmit kolva_delay_ms kolva_delay_us
          kolva_init kolva_reset kolva_get_id kolva_get_status
          uint32_to_float kolva_ch_data_get kolva_ch_mode_get kolva_ch_mode_set
          kolva_ch_enable_get kolva_ch_enable_set)
kolva_module(tb_board
  SOURCES board/tb_board.cpp
  EXPORTS stm32_tb_channel_select key_scan
  USES main)
kolva_module(kolva_demo
  SOURCES kolva/kolva_demo.cpp
  EXPORTS kolva_demo_entry status_printf
  USES kolva_core main tb_board)
kolva_module(main
  SOURCES Core/Src/main.cpp
  EXPORTS main delay_ms ptintf_info SystemClock_Config Error_Handler hspi3 huart1
  USES kolva_demo)
kolva_module(ox_kolva
  SOURCES kolva/ox_kolva.cpp
  EXPORTS MX_KOLVA_Init MX_KOLVA_Receive MX_KOLVA_Transmit KOLVA_Receive_DATA
          ox_delay_ms ox_delay_us uint32_to_float)

foreach(name IN LISTS KOLVA_MODULES)
  set(providers $<TARGET_OBJECTS:kolva_platform> ${KOLVA_LIBC} ${KOLVA_LIBGCC})
  foreach(used IN LISTS KOLVA_${name}_USES)
    list(APPEND providers ${KOLVA_MODULE_DIR}/${used}.o)
  endforeach()
  string(REPLACE ";" "," exports "${KOLVA_${name}_EXPORTS}")
  set(stamp ${KOLVA_MODULE_DIR}/${name}.checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${Python3_EXECUTABLE} ${KOLVA_CHECK_MODULE} interface
            --nm ${CMAKE_NM} --object ${KOLVA_MODULE_DIR}/${name}.o --exports ${exports}
            --providers ${providers} --stamp ${stamp}
    DEPENDS ${KOLVA_MODULE_DIR}/${name}.o ${providers} ${KOLVA_CHECK_MODULE}
    COMMAND_EXPAND_LISTS
    COMMENT "Checking the interface of ${name}.o")
  add_custom_target(${name}_interface ALL DEPENDS ${stamp})
  add_dependencies(${name}_interface ${name} kolva_platform ${KOLVA_${name}_USES})
endforeach()

# ---------------------------------------------------------------------------
# The image
# ---------------------------------------------------------------------------
set(KOLVA_IMAGE_MODULES kolva_core main kolva_demo tb_board)
set(_kolva_image_objects "")
foreach(module IN LISTS KOLVA_IMAGE_MODULES)
  list(APPEND _kolva_image_objects ${KOLVA_MODULE_DIR}/${module}.o)
endforeach()
set_source_files_properties(${_kolva_image_objects} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)

add_executable(acqdemo
  ${_kolva_image_objects}
  $<TARGET_OBJECTS:kolva_platform>
  $<TARGET_OBJECTS:kolva_startup>
  $<TARGET_OBJECTS:kolva_handlers>)
add_dependencies(acqdemo ${KOLVA_IMAGE_MODULES})
set_target_properties(acqdemo PROPERTIES
  SUFFIX .elf
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  LINK_DEPENDS ${KOLVA_LINKER_SCRIPT})
target_link_options(acqdemo PRIVATE
  -T${KOLVA_LINKER_SCRIPT}
  -Wl,-Map=${CMAKE_BINARY_DIR}/acqdemo.map
  -Wl,--cref)

set(KOLVA_ELF ${CMAKE_BINARY_DIR}/acqdemo.elf)
set(KOLVA_MAP ${CMAKE_BINARY_DIR}/acqdemo.map)

add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/acqdemo.bin ${CMAKE_BINARY_DIR}/acqdemo.hex
  COMMAND ${CMAKE_OBJCOPY} -O binary ${KOLVA_ELF} ${CMAKE_BINARY_DIR}/acqdemo.bin
  COMMAND ${CMAKE_OBJCOPY} -O ihex ${KOLVA_ELF} ${CMAKE_BINARY_DIR}/acqdemo.hex
  DEPENDS acqdemo
  COMMENT "acqdemo.bin, acqdemo.hex")

set(KOLVA_SIZE_REPORT ${CMAKE_SOURCE_DIR}/scripts/size_report.py)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/acqdemo.size.txt
  COMMAND ${Python3_EXECUTABLE} ${KOLVA_SIZE_REPORT}
          --elf ${KOLVA_ELF} --map ${KOLVA_MAP}
          --flash-budget ${KOLVA_FLASH_BUDGET} --ram-budget ${KOLVA_RAM_BUDGET}
          --out ${CMAKE_BINARY_DIR}/acqdemo.size.txt
  DEPENDS acqdemo ${KOLVA_SIZE_REPORT} ${CMAKE_SOURCE_DIR}/scripts/elf32.py
          ${CMAKE_SOURCE_DIR}/scripts/mapfile.py
  COMMENT "Size report"
  USES_TERMINAL)

set(KOLVA_STACK_REPORT ${CMAKE_SOURCE_DIR}/scripts/stack_report.py)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/acqdemo.stack.txt
  COMMAND ${Python3_EXECUTABLE} ${KOLVA_STACK_REPORT}
          --elf ${KOLVA_ELF} --objdump ${CMAKE_OBJDUMP} --nm ${CMAKE_NM}
          --su-dir ${CMAKE_BINARY_DIR}/CMakeFiles
          --stack-size ${KOLVA_STACK_SIZE}
          --out ${CMAKE_BINARY_DIR}/acqdemo.stack.txt
  DEPENDS acqdemo ${KOLVA_STACK_REPORT} ${CMAKE_SOURCE_DIR}/scripts/elf32.py
  COMMENT "Stack report"
  USES_TERMINAL)

# ox_kolva is never linked with kolva_core: the image holds no part of it,
# and the two objects cannot be linked together (duplicate definitions).
add_custom_command(
  OUTPUT ${KOLVA_MODULE_DIR}/ox_kolva.separate
  COMMAND ${Python3_EXECUTABLE} ${KOLVA_CHECK_MODULE} separate
          --ld ${CMAKE_LINKER} --map ${KOLVA_MAP}
          --object ${KOLVA_MODULE_DIR}/ox_kolva.o --other ${KOLVA_MODULE_DIR}/kolva_core.o
          --duplicates MX_KOLVA_Receive,MX_KOLVA_Transmit,uint32_to_float
          --stamp ${KOLVA_MODULE_DIR}/ox_kolva.separate
  DEPENDS acqdemo ox_kolva ${KOLVA_MODULE_DIR}/ox_kolva.o ${KOLVA_CHECK_MODULE}
  COMMENT "Checking that ox_kolva stays apart from kolva_core")

# No heap: a program that allocates (malloc, operator new) must fail to link
# with this linker script, for want of __heap_start/__heap_end.
add_library(kolva_alloc_probe OBJECT platform/stm32f4/probe/allocates.cpp)
target_link_libraries(kolva_alloc_probe PRIVATE kolva_target)
add_custom_command(
  OUTPUT ${KOLVA_MODULE_DIR}/no_heap.checked
  COMMAND ${Python3_EXECUTABLE} ${KOLVA_CHECK_MODULE} no-heap
          --cxx ${CMAKE_CXX_COMPILER} --flags "${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS}"
          --script ${KOLVA_LINKER_SCRIPT}
          --objects $<TARGET_OBJECTS:kolva_alloc_probe> $<TARGET_OBJECTS:kolva_startup>
                    $<TARGET_OBJECTS:kolva_platform>
          --stamp ${KOLVA_MODULE_DIR}/no_heap.checked
  DEPENDS $<TARGET_OBJECTS:kolva_alloc_probe> $<TARGET_OBJECTS:kolva_startup>
          $<TARGET_OBJECTS:kolva_platform> ${KOLVA_LINKER_SCRIPT} ${KOLVA_CHECK_MODULE}
  COMMAND_EXPAND_LISTS
  COMMENT "Checking that allocation fails to link")

add_custom_target(firmware_reports ALL DEPENDS
  ${CMAKE_BINARY_DIR}/acqdemo.bin
  ${CMAKE_BINARY_DIR}/acqdemo.size.txt
  ${CMAKE_BINARY_DIR}/acqdemo.stack.txt
  ${KOLVA_MODULE_DIR}/ox_kolva.separate
  ${KOLVA_MODULE_DIR}/no_heap.checked)

# The real board over a debug probe (scripts/board-probe.sh): both fail fast
# when OpenOCD is missing or no probe answers.
set(KOLVA_PROBE_INTERFACE "interface/stlink.cfg" CACHE STRING "OpenOCD interface configuration")
set(KOLVA_PROBE_TARGET "target/stm32f4x.cfg" CACHE STRING "OpenOCD target configuration")
set(KOLVA_PROBE_GDB_PORT "3333" CACHE STRING "Port of OpenOCD's GDB server for `debug`")
foreach(mode IN ITEMS flash debug)
  add_custom_target(${mode}
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/board-probe.sh ${mode} ${CMAKE_BINARY_DIR}/acqdemo.elf
            ${KOLVA_PROBE_INTERFACE} ${KOLVA_PROBE_TARGET} ${KOLVA_PROBE_GDB_PORT}
    DEPENDS acqdemo
    COMMENT "acqdemo.elf on the board over ${KOLVA_PROBE_INTERFACE} (${mode})"
    USES_TERMINAL)
endforeach()
