# Architecture images that run their checks in rounds, each round at
# another SysTick period and start shift (arch.h), written from the manual
# and compared with QEMU at every slice length in both loop modes, as the
# compute images are.
set(arch_round_images arch_fpu arch_alu arch_nvic)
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

# On the board alone, what QEMU's model lacks (arch_board.cpp says where in
# the manuals each expectation comes from).
set(arch_board_elves)
compute_image(arch_board_elves arch_board SOURCE arch_board.cpp)
add_custom_target(arch_board_image ALL DEPENDS ${arch_board_elves})
add_test(NAME compute_arch_board_follows_the_manuals
  COMMAND ${Python3_EXECUTABLE} ${compute_src}/differential.py --board-only
          --vboard $<TARGET_FILE:vboard> --board-image ${compute_out}/arch_board.elf
          --slices 0.00001 0.05
          --expect-console "CCM RAM reads what was written: yes"
          --expect-console "erased flash after the image: FFFFFFFF FFFFFFFF"
          --expect-console "priority bytes after 0xFF, 0x1F: F0 10; SHPR3 F0A00000; BASEPRI 50"
          --expect-console "IRQ 0 at 0x1F and IRQ 1 at 0x10 taken in the order: 0 1")
