# Runs the built ovr on small programs and checks its exit status and log.
# Called by CTest: cmake -DOVR=... -DPROGRAMS=... -DWORK=... -P ovr_exit_codes.cmake
function(expect_exit code)
  execute_process(COMMAND ${OVR} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc STREQUAL "${code}")
    message(FATAL_ERROR "ovr ${ARGN}: exit ${rc}, expected ${code}\n${out}\n${err}")
  endif()
  set(last_out "${out}" PARENT_SCOPE)
  set(last_err "${err}" PARENT_SCOPE)
endfunction()
function(expect_in file text)
  file(READ ${file} content)
  string(FIND "${content}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${file} lacks \"${text}\":\n${content}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(out ${WORK}/out)

expect_exit(0 ${PROGRAMS}/comments_only.ovr --out ${out} --quiet)
expect_in(${out}/comments_only.log "Step    Procedure   Status")

expect_exit(2 ${PROGRAMS}/one_step.ovr --out ${out} --quiet)
expect_in(${out}/one_step.log "2     proc korvel data=scores;")
# Its data set does not exist: the statements cannot be read (2000).
expect_in(${out}/one_step.log "1       KORVEL      2000")
if(NOT EXISTS ${out}/one_step.lst)
  message(FATAL_ERROR "no listing written")
endif()

# An unknown procedure is a host failure, and the next step still runs.
expect_exit(3 ${PROGRAMS}/unknown_proc.ovr --out ${out} --quiet)
expect_in(${out}/unknown_proc.log "ERROR: Procedure NOSUCH not found.")
expect_in(${out}/unknown_proc.log "2       KORVEL      2000")

expect_exit(3 ${PROGRAMS}/no_such_file.ovr --out ${out} --quiet)
expect_in(${out}/no_such_file.log "cannot be read")
expect_exit(3 ${PROGRAMS} --out ${out} --quiet)
expect_exit(3 ${PROGRAMS}/one_step.ovr --out ${out} --option THREADS=zero --quiet)
expect_in(${out}/one_step.log "ERROR: The option THREADS=zero cannot be used: it is not a whole number")
expect_exit(3 ${PROGRAMS}/one_step.ovr --out ${out} --bogus)
expect_exit(3 ${PROGRAMS}/one_step.ovr --out ${out} --memsize -5)
expect_exit(3)
# An output directory that cannot be made: nothing to log to, still a clean failure.
file(WRITE ${WORK}/not_a_dir "x")
expect_exit(3 ${PROGRAMS}/one_step.ovr --out ${WORK}/not_a_dir/sub --quiet)
# The program from standard input.
execute_process(COMMAND ${OVR} - --out ${out} --quiet INPUT_FILE ${PROGRAMS}/one_step.ovr RESULT_VARIABLE rc)
if(NOT rc EQUAL 2)
  message(FATAL_ERROR "ovr - : exit ${rc}, expected 2")
endif()
expect_in(${out}/program.log "1       KORVEL      2000")

expect_exit(0 --version)
string(FIND "${last_out}" "ovrpeltr: " p)
string(FIND "${last_out}" "ovrkorvl: " k)
if(p EQUAL -1 OR k EQUAL -1)
  message(FATAL_ERROR "--version printed:\n${last_out}")
endif()
