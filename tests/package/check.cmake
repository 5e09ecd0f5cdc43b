# Installs the build in BUILD_DIR into a scratch prefix, then builds and runs the consumer
# against it three ways: find_package, add_subdirectory, and pkg-config when present.
#   cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DWORK_DIR=... -P check.cmake
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGV}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_consumed program)
  run(${program})
  if(NOT last_output STREQUAL "consumed\n")
    message(FATAL_ERROR "${program} printed '${last_output}'")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/package -B ${WORK_DIR}/installed -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/installed)
expect_consumed(${WORK_DIR}/installed/consumer)

run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/package -B ${WORK_DIR}/subdirectory -DQUORVEX_SOURCE_DIR=${SOURCE_DIR})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/subdirectory --parallel 4)
expect_consumed(${WORK_DIR}/subdirectory/consumer)

find_program(PKG_CONFIG pkg-config)
find_program(CXX_COMPILER c++)
if(PKG_CONFIG AND CXX_COMPILER)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
  foreach(dir lib lib64 lib/x86_64-linux-gnu)
    set(ENV{PKG_CONFIG_PATH} "$ENV{PKG_CONFIG_PATH}:${prefix}/${dir}/pkgconfig")
  endforeach()
  run(${PKG_CONFIG} --cflags --libs quorvex)
  string(STRIP "${last_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(${CXX_COMPILER} ${SOURCE_DIR}/tests/package/consumer.cpp -o ${WORK_DIR}/pkgconfig-consumer ${flags})
  expect_consumed(${WORK_DIR}/pkgconfig-consumer)
else()
  message(STATUS "pkg-config not found: its check is skipped")
endif()
