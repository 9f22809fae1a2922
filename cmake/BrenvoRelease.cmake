# The packages that the package sets leave out on this Debian release, as
# scripts/deps names them ("PACKAGE: WHY" a line): the tests that need one
# skip for that reason, and the .deb does not suggest it.
execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/deps --left-out run test package
  OUTPUT_VARIABLE brenvo_left_out RESULT_VARIABLE brenvo_left_out_status ERROR_QUIET)
set(BRENVO_LEFT_OUT)
if(brenvo_left_out_status EQUAL 0)
  string(REPLACE "\n" ";" BRENVO_LEFT_OUT "${brenvo_left_out}")
  list(REMOVE_ITEM BRENVO_LEFT_OUT "")
endif()

# Whether PACKAGE is left out here; if so, WHY_VARIABLE is set to the reason.
function(brenvo_left_out package why_variable)
  foreach(line ${BRENVO_LEFT_OUT})
    if(line MATCHES "^${package}: (.*)$")
      set(${why_variable} "${CMAKE_MATCH_1}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  unset(${why_variable} PARENT_SCOPE)
endfunction()
