# Runs an example road from a scratch copy, as a user would: every chain given must succeed,
# in order, on one bench whose state carries from run to run.
file(REMOVE_RECURSE ${WORK})
file(COPY ${EXAMPLE}/ DESTINATION ${WORK})
string(REPLACE "," ";" CHAINS "${CHAINS}")
foreach(chain IN LISTS CHAINS)
  execute_process(COMMAND ${TAMSEL} --bench ${WORK}/bench.json run ${WORK}/${chain}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "Successfully performed operation")
    message(FATAL_ERROR "tamsel run ${chain} failed (${rc}): ${out}${err}")
  endif()
endforeach()
