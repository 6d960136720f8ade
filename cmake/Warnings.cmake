# Warning set for every build, host and target; warnings are errors.
add_library(kolva_warnings INTERFACE)
target_compile_options(kolva_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror
  -Wshadow -Wconversion -Wsign-conversion -Wcast-align -Wnull-dereference
  -Wdouble-promotion -Wformat=2 -Wundef -Wmissing-declarations
  $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual>)
