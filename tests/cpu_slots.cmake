# Run by ctest after a test program's cases are listed (kova_test_program in
# tests/CMakeLists.txt): each case takes one slot of the "cpus" resource, except
# the waiting ones, and a case that pins threads also takes as many "cores" as it
# pins, each core one CPU that no other case holds meanwhile. kova_ctest
# (scripts/lib/setup.sh) gives ctest as many "cpus" slots as processors, room for a
# few more cases, so that the waiting cases run beside the others instead of
# holding a processor idle, and one "cores" resource per CPU the suite may use
# (KOVA_TEST_CORE_COUNT of them); without a resource file ctest ignores both and
# runs every case as before.
#   kova_tests_file     the cases ctest listed for the program
#   kova_tests_waiting  a regular expression for the waiting cases, or empty
#   kova_tests_pinned   pairs of a count of cores and a regular expression for the cases that pin that many
#   kova_tests_sharing  a regular expression for the pinning cases whose threads may share cores: they
#                       take at most half the suite's cores (at least one), or empty
#   kova_tests_lock     the resource every case of the program locks, or empty
#   kova_tests_locking  a resource and a regular expression for the cases that also lock it, or empty
if(NOT EXISTS "${kova_tests_file}")
  return()
endif()
file(STRINGS "${kova_tests_file}" kova_tests_added REGEX "^add_test\\(\\[=\\[")
set(kova_tests_core_count "$ENV{KOVA_TEST_CORE_COUNT}")
set(kova_tests_waited FALSE)
set(kova_tests_pinned_seen "")
set(kova_tests_shared FALSE)
set(kova_tests_locked FALSE)
foreach(kova_tests_line IN LISTS kova_tests_added)
  string(REGEX MATCH "^add_test\\(\\[=\\[(.*)\\]=\\]  " kova_tests_match "${kova_tests_line}")
  set(kova_tests_name "${CMAKE_MATCH_1}")
  # A parameterised case's name ends with its parameter: "<name>  # GetParam() = ...".
  string(REGEX REPLACE "  # GetParam\\(\\) = .*$" "" kova_tests_case "${kova_tests_name}")
  if(kova_tests_locking)
    list(GET kova_tests_locking 0 kova_tests_resource)
    list(GET kova_tests_locking 1 kova_tests_regex)
    if(kova_tests_case MATCHES "${kova_tests_regex}")
      set(kova_tests_locked TRUE)
      set(kova_tests_locks ${kova_tests_lock} ${kova_tests_resource})
      set_tests_properties("${kova_tests_name}" PROPERTIES RESOURCE_LOCK "${kova_tests_locks}")
    endif()
  endif()
  if(NOT kova_tests_waiting STREQUAL "" AND kova_tests_case MATCHES "${kova_tests_waiting}")
    set(kova_tests_waited TRUE)
    continue()
  endif()
  set(kova_tests_groups "cpus:1")
  set(kova_tests_rest ${kova_tests_pinned})
  while(kova_tests_rest)
    list(POP_FRONT kova_tests_rest kova_tests_count kova_tests_regex)
    if(kova_tests_case MATCHES "${kova_tests_regex}")
      list(APPEND kova_tests_pinned_seen "${kova_tests_regex}")
      set(kova_tests_cap "${kova_tests_core_count}")
      if(NOT kova_tests_sharing STREQUAL "" AND kova_tests_case MATCHES "${kova_tests_sharing}")
        set(kova_tests_shared TRUE)
        if(kova_tests_cap)
          math(EXPR kova_tests_cap "${kova_tests_cap} / 2")
          if(kova_tests_cap LESS 1)
            set(kova_tests_cap 1)
          endif()
        endif()
      endif()
      if(kova_tests_cap AND kova_tests_count GREATER kova_tests_cap)
        set(kova_tests_count ${kova_tests_cap})
      endif()
      list(APPEND kova_tests_groups "${kova_tests_count},cores:1")
      break()
    endif()
  endwhile()
  set_tests_properties("${kova_tests_name}" PROPERTIES RESOURCE_GROUPS "${kova_tests_groups}")
endforeach()
if(NOT kova_tests_waiting STREQUAL "" AND NOT kova_tests_waited)
  message(FATAL_ERROR "${kova_tests_file}: no case matches the waiting cases \"${kova_tests_waiting}\"")
endif()
if(kova_tests_locking AND NOT kova_tests_locked)
  message(FATAL_ERROR "${kova_tests_file}: no case matches the locking cases \"${kova_tests_locking}\"")
endif()
if(NOT kova_tests_sharing STREQUAL "" AND NOT kova_tests_shared)
  message(FATAL_ERROR "${kova_tests_file}: no pinning case matches the sharing cases \"${kova_tests_sharing}\"")
endif()
set(kova_tests_rest ${kova_tests_pinned})
while(kova_tests_rest)
  list(POP_FRONT kova_tests_rest kova_tests_count kova_tests_regex)
  list(FIND kova_tests_pinned_seen "${kova_tests_regex}" kova_tests_found)
  if(kova_tests_found EQUAL -1)
    message(FATAL_ERROR "${kova_tests_file}: no case matches the pinning cases \"${kova_tests_regex}\"")
  endif()
endwhile()
