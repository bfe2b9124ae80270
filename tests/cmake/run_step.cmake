# run_step(<description> COMMAND <command...> [OUTPUT_VARIABLE <var>] [EXPECT_FAILURE])
# Runs one step of a packaging check; stops the check with the step's output
# when it fails (or, with EXPECT_FAILURE, when it succeeds).
function(run_step description)
  cmake_parse_arguments(PARSE_ARGV 1 _step "EXPECT_FAILURE" "OUTPUT_VARIABLE" "COMMAND")
  execute_process(COMMAND ${_step_COMMAND}
                  RESULT_VARIABLE _result
                  OUTPUT_VARIABLE _output
                  ERROR_VARIABLE _output)
  if(_step_EXPECT_FAILURE AND _result EQUAL 0)
    message(FATAL_ERROR "${description}: succeeded, but must fail.\n${_output}")
  elseif(NOT _step_EXPECT_FAILURE AND NOT _result EQUAL 0)
    message(FATAL_ERROR "${description}: failed (${_result}).\n${_output}")
  endif()
  message(STATUS "${description}: as expected")
  if(_step_OUTPUT_VARIABLE)
    set(${_step_OUTPUT_VARIABLE} "${_output}" PARENT_SCOPE)
  endif()
endfunction()

# Arguments that make a nested configure use the build's own tools.
set(_nested_configure_options
    -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
