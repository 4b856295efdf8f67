# Fails when the Linux back end (BACK_END) holds a variable that the fuzz target's reset (RESET)
# does not name: such a variable would carry one run's state into the next. Constants are left
# out; a variable of a function's own is listed too. A variable counts as named where the code of
# RESET names it, or where RESET's line "Left alone: A, B." lists it, with why beside it.
file(READ ${BACK_END} text)
file(READ ${RESET} reset)
string(REGEX MATCH "Left alone: [^.]*\\." leftAlone "${reset}")
string(REGEX REPLACE "//[^\n]*" "" reset "${reset}")
# A CMake list splits at ";" but not inside brackets, and the back end's console writes "\x1b[":
# both are taken out of the text before it is cut into declarations.
string(REPLACE ";" "," text "${text}")
string(REPLACE "[" "<" text "${text}")
string(REPLACE "]" ">" text "${text}")
string(REGEX MATCHALL "\n *(alignas\\([0-9]+\\) )?static [^=,(<\n]*[ *&][A-Za-z_][A-Za-z0-9_]* *[=,<]"
       declarations "\n${text}")
set(missing "")
set(count 0)
foreach(declaration IN LISTS declarations)
  string(REGEX MATCH "static ([^=,(<\n]*[ *&])([A-Za-z_][A-Za-z0-9_]*) *[=,<]$" found
         "${declaration}")
  set(type "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  if(NOT type MATCHES "^const ")
    math(EXPR count "${count} + 1")
    if(NOT reset MATCHES "[^A-Za-z0-9_]${name}[^A-Za-z0-9_]" AND
       NOT leftAlone MATCHES "[^A-Za-z0-9_]${name}[^A-Za-z0-9_]")
      list(APPEND missing ${name})
    endif()
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "the back end's variables not set back between runs in ${RESET}: ${missing}")
endif()
message(STATUS "all ${count} variables of the back end are set back between runs")
