# Configures, builds and runs the ThreadSanitizer tree (tests/tsan) in
# TSAN_DIR: one test for ctest and `make tsan` alike. Fails on any step.
foreach(step configure build run)
  if(step STREQUAL "configure")
    set(cmd ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${TSAN_DIR} -DSIEVE_IMAGE_DIR=${IMAGE_DIR})
  elseif(step STREQUAL "build")
    set(cmd ${CMAKE_COMMAND} --build ${TSAN_DIR} -j ${JOBS})
  else()
    set(cmd ${TSAN_DIR}/sim_threads_tsan_test)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TSAN_OPTIONS=halt_on_error=1:exitcode=66 ${cmd}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "ThreadSanitizer tree: ${step} failed (${status})")
  endif()
endforeach()
