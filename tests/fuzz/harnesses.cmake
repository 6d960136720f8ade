# The fuzz sub-build (configured by tests/fuzz/CMakeLists.txt with
# KOLVA_FUZZ_HARNESSES=ON and clang++): the virtual board's sources and the
# libFuzzer harnesses, all with AddressSanitizer and UndefinedBehaviorSanitizer.
find_package(PkgConfig REQUIRED)
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)

add_subdirectory(sim EXCLUDE_FROM_ALL)
add_subdirectory(sim/vboard EXCLUDE_FROM_ALL)

foreach(harness IN ITEMS elf_image scenario)
  add_executable(fuzz_${harness} ${CMAKE_CURRENT_LIST_DIR}/fuzz_${harness}.cpp)
  target_link_libraries(fuzz_${harness} PRIVATE vboard_core kolva_warnings)
  target_link_options(fuzz_${harness} PRIVATE -fsanitize=fuzzer)
endforeach()

add_executable(fuzz_gdb_server ${CMAKE_CURRENT_LIST_DIR}/fuzz_gdb_server.cpp)
target_link_libraries(fuzz_gdb_server PRIVATE vboard_gdb kolva_warnings)
target_link_options(fuzz_gdb_server PRIVATE -fsanitize=fuzzer)
