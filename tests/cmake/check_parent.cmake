# Builds velqo as a subdirectory of the parent project, which checks while
# configuring that velqo left its build type, flags and cache entries alone.
# Once without a build type (velqo must not pick one for the parent), once
# with the parent's own Debug build, built and run: the conformance hash does
# not depend on the optimisation level.
#
# Inputs (-D): VELQO_SOURCE_DIR, WORK_DIR, EXPECTED_HASH, GENERATOR,
# MAKE_PROGRAM, CXX_COMPILER.
include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
set(_parent ${CMAKE_CURRENT_LIST_DIR}/parent)
set(_parent_flags -DVELQO_SOURCE_DIR=${VELQO_SOURCE_DIR}
                  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" -DCMAKE_CXX_FLAGS=-DPARENT_FLAG=1)

run_step("configure a parent without a build type"
         COMMAND ${CMAKE_COMMAND} -S ${_parent} -B ${WORK_DIR}/no-build-type
                 ${_nested_configure_options} ${_parent_flags})

set(build ${WORK_DIR}/debug)
run_step("configure a parent with its own Debug build"
         COMMAND ${CMAKE_COMMAND} -S ${_parent} -B ${build}
                 ${_nested_configure_options} ${_parent_flags} -DCMAKE_BUILD_TYPE=Debug)
run_step("build velqo inside the parent"
         COMMAND ${CMAKE_COMMAND} --build ${build} --parallel 2)
run_step("run the parent's program" COMMAND ${build}/velqo_parent_app OUTPUT_VARIABLE _hash)
string(STRIP "${_hash}" _hash)
if(NOT _hash STREQUAL EXPECTED_HASH)
  message(FATAL_ERROR "conformance hash ${_hash}, expected ${EXPECTED_HASH}")
endif()
message(STATUS "conformance hash ${_hash}")
