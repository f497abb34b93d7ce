# Run by ctest after a test program's cases are listed (kova_test_program in
# tests/CMakeLists.txt): each case takes one slot of the "cpus" resource, except
# the waiting ones. kova_ctest (scripts/lib/setup.sh) gives ctest as many slots as processors
# and room for a few more cases, so that the waiting cases run beside the others
# instead of holding a processor idle; without a resource file ctest ignores the
# slots and runs every case as before.
#   kova_tests_file     the cases ctest listed for the program
#   kova_tests_waiting  a regular expression for the waiting cases, or empty
if(NOT EXISTS "${kova_tests_file}")
  return()
endif()
file(STRINGS "${kova_tests_file}" kova_tests_added REGEX "^add_test\\(\\[=\\[")
set(kova_tests_waited FALSE)
foreach(kova_tests_line IN LISTS kova_tests_added)
  string(REGEX MATCH "^add_test\\(\\[=\\[(.*)\\]=\\]  " kova_tests_match "${kova_tests_line}")
  set(kova_tests_name "${CMAKE_MATCH_1}")
  # A parameterised case's name ends with its parameter: "<name>  # GetParam() = ...".
  string(REGEX REPLACE "  # GetParam\\(\\) = .*$" "" kova_tests_case "${kova_tests_name}")
  if(NOT kova_tests_waiting STREQUAL "" AND kova_tests_case MATCHES "${kova_tests_waiting}")
    set(kova_tests_waited TRUE)
  else()
    set_tests_properties("${kova_tests_name}" PROPERTIES RESOURCE_GROUPS "cpus:1")
  endif()
endforeach()
if(NOT kova_tests_waiting STREQUAL "" AND NOT kova_tests_waited)
  message(FATAL_ERROR "${kova_tests_file}: no case matches the waiting cases \"${kova_tests_waiting}\"")
endif()
