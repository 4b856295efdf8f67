# Runs the fuzz target FUZZER for SECONDS seconds on the seeds in SEEDS, keeping what it finds in
# WORK.
file(MAKE_DIRECTORY ${WORK})
execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=10 -print_final_stats=1
          -artifact_prefix=${WORK}/ ${WORK} ${SEEDS}
  RESULT_VARIABLE fuzzed)
# 97: the host refuses the target the mount namespace of its sandbox (it said so); the test is
# skipped. Every other failure to make the sandbox ends the target with 1 before any run.
if(fuzzed EQUAL 97)
  return()
endif()
if(NOT fuzzed EQUAL 0)
  message(FATAL_ERROR "the fuzz target found a fault; the input is in ${WORK}")
endif()
