# Writes the build-information header at build time, so that a rebuild after a
# new commit records the new commit id. The header is rewritten only when its
# content changes, so an unchanged commit recompiles nothing.
#
# Inputs (-D): VALUES (a script setting the configure-time values), TEMPLATE,
# OUTPUT, SOURCE_DIR, GIT_EXECUTABLE (may be empty).

include(${VALUES})

set(VELQO_GIT_SHA unknown)
if(GIT_EXECUTABLE)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${SOURCE_DIR}
    RESULT_VARIABLE _result
    OUTPUT_VARIABLE _sha
    ERROR_QUIET
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(_result EQUAL 0 AND _sha MATCHES "^[0-9a-f]+$")
    string(LENGTH "${_sha}" _length)
    # SHA-1 object names are 40 digits, SHA-256 ones 64.
    if(_length EQUAL 40 OR _length EQUAL 64)
      set(VELQO_GIT_SHA ${_sha})
    endif()
  endif()
endif()

# The values become C string literals.
foreach(_name COMPILER_ID COMPILER_VERSION CXX_FLAGS BUILD_TYPE SYSTEM_NAME SYSTEM_PROCESSOR GIT_SHA)
  string(REPLACE "\\" "\\\\" _value "${VELQO_${_name}}")
  string(REPLACE "\"" "\\\"" _value "${_value}")
  set(VELQO_${_name} "${_value}")
endforeach()

configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
