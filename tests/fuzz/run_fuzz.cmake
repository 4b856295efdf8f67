# Runs a fuzz target for SECONDS seconds on the seeds in SEEDS, keeping what it finds in WORK.
# With CLANG set, first builds the target TARGET with that compiler from SOURCE into BUILD.
if(DEFINED CLANG)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BUILD} -DCMAKE_CXX_COMPILER=${CLANG}
            -DCMAKE_BUILD_TYPE=RelWithDebInfo
    RESULT_VARIABLE configured)
  if(NOT configured EQUAL 0)
    message(FATAL_ERROR "configuring the fuzz target with ${CLANG} failed")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target ${TARGET}
                  RESULT_VARIABLE built)
  if(NOT built EQUAL 0)
    message(FATAL_ERROR "building the fuzz target with ${CLANG} failed")
  endif()
  set(FUZZER ${BUILD}/${TARGET})
endif()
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
