# Architecture images that run their checks in rounds, each round at
# another SysTick period and start shift (arch.h), written from the manual
# and compared with QEMU at every slice length in both loop modes, as the
# compute images are.
set(arch_round_images arch_fpu arch_alu)
set(arch_round_elves)
foreach(name IN LISTS arch_round_images)
  compute_image(arch_round_elves ${name} SOURCE ${name}.cpp)
endforeach()
add_custom_target(arch_round_images ALL DEPENDS ${arch_round_elves})
foreach(name IN LISTS arch_round_images)
  add_test(NAME compute_${name}_matches_qemu
    COMMAND ${Python3_EXECUTABLE} ${compute_src}/differential.py
            --vboard $<TARGET_FILE:vboard> --qemu ${COMPUTE_QEMU}
            --board-image ${compute_out}/${name}.elf --qemu-image ${compute_out}/${name}.qemu.elf
            --slices ${compute_slices})
endforeach()
