# Runs one fuzzer for RUNS inputs on its seed corpus. New inputs go to a
# scratch folder that starts empty, so the seed corpus stays as it is in the
# tree and every run starts alike; a failing input is kept as
# WORK/NAME-crash-* (add it to CORPUS once the fault is mended).
set(scratch ${WORK}/${NAME})
file(REMOVE_RECURSE ${scratch})
file(MAKE_DIRECTORY ${scratch})
execute_process(
  COMMAND ${FUZZER} -runs=${RUNS} -seed=1 -timeout=20 -print_final_stats=1 -artifact_prefix=${WORK}/${NAME}-
          ${scratch} ${CORPUS}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "fuzz_${NAME} failed (${status}); the input is in ${WORK}/${NAME}-*")
endif()
