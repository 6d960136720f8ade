# Host builds of the firmware's modules, each an object library so that its
# strong definitions replace the platform's weak defaults wherever it is linked.
set(KOLVA_INCLUDES
  ${PROJECT_SOURCE_DIR}/Core/Inc
  ${PROJECT_SOURCE_DIR}/kolva
  ${PROJECT_SOURCE_DIR}/board
  ${PROJECT_SOURCE_DIR}/platform/include)

function(kolva_host_module name)
  add_library(${name} OBJECT ${ARGN})
  target_include_directories(${name} PUBLIC ${KOLVA_INCLUDES})
  target_compile_definitions(${name} PUBLIC PLATFORM_HOST KOLVA_RESET_KEY=${KOLVA_RESET_KEY})
  target_link_libraries(${name} PUBLIC platform_host PRIVATE kolva_warnings)
endfunction()

kolva_host_module(kolva_core kolva/kolva_core.cpp)
kolva_host_module(ox_kolva kolva/ox_kolva.cpp)
if(EXISTS ${PROJECT_SOURCE_DIR}/board/tb_board.cpp)
  kolva_host_module(tb_board board/tb_board.cpp)
  kolva_host_module(kolva_demo kolva/kolva_demo.cpp)
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/Core/Src/main.cpp)
  kolva_host_module(main_module Core/Src/main.cpp)
  # The platform hooks, which the image holds beside the handlers.
  kolva_host_module(platform_hooks Core/Src/stm32f4xx_hal_msp.cpp)
  # The host test runner owns main(); the firmware's entry is reached as
  # firmware_main() there.
  target_compile_definitions(main_module PRIVATE main=firmware_main)
endif()
