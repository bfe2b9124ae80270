# Installs a velqo build into an empty prefix, then configures, builds and
# runs the consumer project against it with find_package(velqo CONFIG).
#
# Inputs (-D): VELQO_BINARY_DIR (a configured and built velqo tree), WORK_DIR,
# VERSION (velqo's version), EXPECTED_HASH, GENERATOR, MAKE_PROGRAM, CXX_COMPILER.
include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)

set(prefix ${WORK_DIR}/prefix)
set(build ${WORK_DIR}/build)
file(REMOVE_RECURSE ${WORK_DIR})

run_step("install into ${prefix}"
         COMMAND ${CMAKE_COMMAND} --install ${VELQO_BINARY_DIR} --prefix ${prefix})

# What the package consists of, wherever the platform puts its libraries; and
# private headers that must stay out.
file(GLOB_RECURSE _installed RELATIVE ${prefix} ${prefix}/*)
foreach(_file
    include/velqo/vehicle_model.hpp include/velqo/tyre.hpp include/velqo/version.hpp
    include/velqo/sim/simulation.hpp
    libvelqo_core.a libvelqo_sim.a velqoConfig.cmake velqoConfigVersion.cmake velqoTargets.cmake)
  set(_found ${_installed})
  list(FILTER _found INCLUDE REGEX "(^|/)${_file}$")
  if(NOT _found)
    message(FATAL_ERROR "the installed package lacks ${_file}")
  endif()
endforeach()
file(GLOB_RECURSE _private RELATIVE ${prefix} ${prefix}/*internal* ${prefix}/*build_info*)
if(_private)
  message(FATAL_ERROR "private files were installed: ${_private}")
endif()

# SameMajorVersion: the installed major version is found, the next one is not.
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" _ "${VERSION}")
set(_major_minor ${CMAKE_MATCH_1}.${CMAKE_MATCH_2})
math(EXPR _next_major "${CMAKE_MATCH_1} + 1")
run_step("a request for velqo ${_next_major}.0 is refused"
         COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/consumer -B ${WORK_DIR}/refused
                 ${_nested_configure_options} -DCMAKE_PREFIX_PATH=${prefix}
                 -DVELQO_REQUESTED_VERSION=${_next_major}.0
         OUTPUT_VARIABLE _refusal EXPECT_FAILURE)
string(FIND "${_refusal}" "${VERSION}" _named)
if(_named EQUAL -1)
  message(FATAL_ERROR "the refusal does not name the installed version:\n${_refusal}")
endif()
run_step("configure the consumer"
         COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/consumer -B ${build}
                 ${_nested_configure_options} -DCMAKE_PREFIX_PATH=${prefix}
                 -DVELQO_REQUESTED_VERSION=${_major_minor}
                 -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
run_step("build the consumer" COMMAND ${CMAKE_COMMAND} --build ${build})

# The consumer compiles the public inline kernels itself, so the determinism
# flags must have come with the imported targets.
file(READ ${build}/compile_commands.json _commands)
if(NOT _commands MATCHES "-ffp-contract=off")
  message(FATAL_ERROR "the consumer was compiled without -ffp-contract=off:\n${_commands}")
endif()
file(READ ${build}/CMakeCache.txt _cache)
string(FIND "${_cache}" "velqo_DIR:PATH=${prefix}/" _inside)
if(_inside EQUAL -1)
  message(FATAL_ERROR "the consumer found a velqo package outside ${prefix}")
endif()

run_step("run the consumer" COMMAND ${build}/velqo_consumer OUTPUT_VARIABLE _hash)
string(STRIP "${_hash}" _hash)
if(NOT _hash STREQUAL EXPECTED_HASH)
  message(FATAL_ERROR "conformance hash ${_hash}, expected ${EXPECTED_HASH}")
endif()
message(STATUS "conformance hash ${_hash}")
