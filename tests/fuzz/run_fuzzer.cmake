# Runs one libFuzzer harness for a fixed number of inputs from a fixed seed,
# starting from the checked-in corpus, so that every run does the same work.
# New inputs go to a fresh directory of the build, never into the sources.
#   cmake -DFUZZER=... -DCORPUS=... -DWORK=... -DRUNS=... -P run_fuzzer.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus)
execute_process(
  COMMAND ${FUZZER} -runs=${RUNS} -seed=1 -max_len=${MAX_LEN} -artifact_prefix=${WORK}/
          -print_final_stats=1 ${WORK}/corpus ${CORPUS}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${result}); the input is in ${WORK}")
endif()
