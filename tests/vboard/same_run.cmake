# Runs the demo on the tool with and without closed-form loops and cut into
# slices of several lengths: console, trace, waveform and summary (time,
# instructions, exceptions) must agree byte for byte with the default run.
# cmake -DVBOARD=... -DELF=... -DOUT=... -P same_run.cmake
cmake_policy(SET CMP0007 NEW)
# name, then the options with ',' between them
set(cases
  "default=" "slice_1ms=--slice,0.001" "slice_3s=--slice,3" "slow=--no-fast-loops"
  "slow_slice_0.7ms=--no-fast-loops,--slice,0.0007" "slow_slice_37ms=--no-fast-loops,--slice,0.037")
file(MAKE_DIRECTORY ${OUT})
foreach(case IN LISTS cases)
  string(REPLACE "=" ";" parts "${case}")
  list(GET parts 0 name)
  list(GET parts 1 options)
  string(REPLACE "," ";" options "${options}")
  execute_process(
    COMMAND ${VBOARD} ${options} --seconds 20 --trace=${OUT}/${name}.trace
            --vcd ${OUT}/${name}.vcd ${ELF}
    OUTPUT_FILE ${OUT}/${name}.console
    ERROR_FILE ${OUT}/${name}.summary
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "vboard ${options} exited with ${rc}")
  endif()
  foreach(kind console trace vcd summary)
    if(NOT name STREQUAL "default")
      execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}/default.${kind}
                              ${OUT}/${name}.${kind} RESULT_VARIABLE differ)
      if(differ)
        message(FATAL_ERROR "${kind} of the run with '${options}' differs from the default run "
                            "(${OUT}/default.${kind} against ${OUT}/${name}.${kind})")
      endif()
    endif()
  endforeach()
endforeach()
file(READ ${OUT}/default.console console)
if(NOT console MATCHES "App Start")
  message(FATAL_ERROR "the demo did not start: ${OUT}/default.console")
endif()
