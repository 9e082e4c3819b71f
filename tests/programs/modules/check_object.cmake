cmake_minimum_required(VERSION 3.25)

# Checks a driver module object after it is built, from its symbol table and its
# disassembly. Run with cmake -P; fails the build on the first mismatch.
#
#   OBJECT     the relocatable object
#   NM OBJDUMP the binutils of the cross toolchain
#   EXPORTS    comma-separated global symbols the object must define, and the only ones
#              it may define (no symbol checks when not given)
#   IMPORTS    comma-separated symbols it may leave undefined (anything else is an error)
#   WORDS      comma-separated 32-bit literals (0x...) that must appear in its code
#   NO_WORDS   comma-separated 32-bit literals that must not appear
#   NOPS       comma-separated FUNCTION:RUN/RUN/... : the runs of consecutive
#              no-operation instructions in each listed function, in address order
#   NOP_RUNS   comma-separated lengths: every run of consecutive no-operations in the
#              object has one of them, and there is at least one run

function(fail msg)
  message(FATAL_ERROR "${OBJECT}: ${msg}")
endfunction()

function(split out text)
  string(REPLACE "," ";" l "${text}")
  set(${out} "${l}" PARENT_SCOPE)
endfunction()

if(DEFINED EXPORTS)
  execute_process(COMMAND ${NM} -g ${OBJECT} OUTPUT_VARIABLE nm_out RESULT_VARIABLE rc)
  if(rc)
    fail("nm failed")
  endif()
  string(REPLACE "\n" ";" nm_lines "${nm_out}")
  set(defined)
  set(undefined)
  foreach(line ${nm_lines})
    if(line MATCHES "^ +U ([^ ]+)$")
      list(APPEND undefined ${CMAKE_MATCH_1})
    elseif(line MATCHES "^[0-9a-f]+ [A-Z] ([^ ]+)$")
      list(APPEND defined ${CMAKE_MATCH_1})
    endif()
  endforeach()

  # C linkage: no mangled names in either direction.
  foreach(sym ${defined} ${undefined})
    if(sym MATCHES "^_Z")
      fail("symbol with C++ linkage: ${sym}")
    endif()
  endforeach()

  split(exports "${EXPORTS}")
  foreach(sym ${exports})
    if(NOT sym IN_LIST defined)
      fail("does not define ${sym}")
    endif()
  endforeach()
  foreach(sym ${defined})
    if(NOT sym IN_LIST exports)
      fail("exports ${sym}, which is not part of its interface")
    endif()
  endforeach()

  split(imports "${IMPORTS}")
  foreach(sym ${undefined})
    if(NOT sym IN_LIST imports)
      fail("needs ${sym} from the linking project")
    endif()
  endforeach()
endif()

execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${OBJECT}
                OUTPUT_VARIABLE dis RESULT_VARIABLE rc)
if(rc)
  fail("objdump failed")
endif()
string(REPLACE ";" "," dis "${dis}")
string(REPLACE "\n" ";" dis_lines "${dis}")

# Literal words of the code (constant pools and their users).
set(words)
foreach(line ${dis_lines})
  if(line MATCHES "^ +[0-9a-f]+:[ \t]+\\.word[ \t]+0x([0-9a-f]+)")
    list(APPEND words ${CMAKE_MATCH_1})
  endif()
endforeach()
split(want "${WORDS}")
foreach(w ${want})
  string(TOLOWER "${w}" w)
  string(REGEX REPLACE "^0x" "" w "${w}")
  if(NOT w IN_LIST words)
    fail("code never uses 0x${w}")
  endif()
endforeach()
split(unwanted "${NO_WORDS}")
foreach(w ${unwanted})
  string(TOLOWER "${w}" w)
  string(REGEX REPLACE "^0x" "" w "${w}")
  if(w IN_LIST words)
    fail("code uses 0x${w}")
  endif()
endforeach()

# Runs of no-operation instructions per function. A lone nop is not a delay: it is the
# compiler's (the end of a function built without optimisation) or the assembler's
# (alignment in front of a constant pool), so only runs of two or more are counted.
set(func "")
set(run 0)
foreach(line ${dis_lines} "<end>:")
  if(line MATCHES "^ +[0-9a-f]+:[ \t]+nop$")
    math(EXPR run "${run} + 1")
    continue()
  endif()
  if(run GREATER 1)
    list(APPEND runs_${func} ${run})
  endif()
  set(run 0)
  if(line MATCHES "^[0-9a-f]* ?<([^>]+)>:$")
    set(func ${CMAKE_MATCH_1})
    set(runs_${func})
    list(APPEND all_run_vars runs_${func})
  endif()
endforeach()
if(DEFINED NOP_RUNS)
  split(allowed "${NOP_RUNS}")
  set(any FALSE)
  foreach(var ${all_run_vars})
    foreach(r ${${var}})
      set(any TRUE)
      if(NOT r IN_LIST allowed)
        fail("${var}: a run of ${r} no-operations (allowed: ${NOP_RUNS})")
      endif()
    endforeach()
  endforeach()
  if(NOT any)
    fail("no runs of no-operations at all")
  endif()
endif()

split(nop_lists "${NOPS}")
foreach(entry ${nop_lists})
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 f)
  list(GET parts 1 expected)
  string(REPLACE "/" ";" expected "${expected}")
  if(NOT "${runs_${f}}" STREQUAL "${expected}")
    string(REPLACE ";" "/" got "${runs_${f}}")
    string(REPLACE ";" "/" exp "${expected}")
    fail("${f}: runs of nop are [${got}], expected [${exp}]")
  endif()
endforeach()
