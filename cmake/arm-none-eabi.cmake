# Cross toolchain for the STM32F429 (Cortex-M4F): Debian's arm-none-eabi GCC
# with picolibc. Used by the firmware side of this project; the top-level
# build configures it as an external project into <build>/firmware.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_AR arm-none-eabi-ar)
set(CMAKE_RANLIB arm-none-eabi-ranlib)
set(CMAKE_LINKER arm-none-eabi-ld)
set(CMAKE_NM arm-none-eabi-nm)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy)
set(CMAKE_OBJDUMP arm-none-eabi-objdump)
set(CMAKE_SIZE arm-none-eabi-size)

# Probe compilations cannot link without our start-up and linker script.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Core, FPU and C library go to every compile and every link line: the
# multilib (thumb/v7e-m+fp/hard) and picolibc's include and library paths
# follow from them.
set(KOLVA_TARGET_FLAGS "-mcpu=cortex-m4 -mthumb -mfpu=fpv4-sp-d16 -mfloat-abi=hard --specs=picolibc.specs")
# -fno-ipa-icf: identical functions stay apart. The fault handlers, the
# default handler and main_returned are alike by design but must keep their
# own addresses (vector table, virtual board).
set(KOLVA_CODE_FLAGS "-Os -g -ffunction-sections -fdata-sections -fstack-usage -fno-ipa-icf")

set(CMAKE_C_FLAGS_INIT "${KOLVA_TARGET_FLAGS} ${KOLVA_CODE_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "${KOLVA_TARGET_FLAGS}")
# No exceptions, no RTTI; thread-safe statics would pull in libsupc++'s guard
# and exception runtime, __cxa_atexit the destructor registry.
set(CMAKE_CXX_FLAGS_INIT
    "${KOLVA_TARGET_FLAGS} ${KOLVA_CODE_FLAGS} -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit")

# Our own start-up and linker script (given per image), no picolibc crt0.
# picolibc's printf variant is chosen at link time: its specs file turns this
# -D on the link line into --defsym=vfprintf=__d_vfprintf (double "%f").
set(CMAKE_EXE_LINKER_FLAGS_INIT "-nostartfiles -Wl,--gc-sections -DPICOLIBC_DOUBLE_PRINTF_SCANF")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
