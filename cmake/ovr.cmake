# Helpers shared by every folder of the tree.

# ovr_module_library(NAME SOURCES... [MODULES peltrax korvel] [LIBS ...])
# A static library of module-side code. MODULES says which procedure modules
# it is compiled into; the module shared libraries collect them.
function(ovr_module_library name)
  cmake_parse_arguments(A "" "" "SOURCES;MODULES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  if(A_LIBS)
    target_link_libraries(${name} PUBLIC ${A_LIBS})
  endif()
  foreach(m IN LISTS A_MODULES)
    set_property(GLOBAL APPEND PROPERTY OVR_${m}_LIBS ${name})
  endforeach()
endfunction()

# ovr_test(NAME SOURCES... [LIBS ...] [LABELS ...])
# One GoogleTest executable, registered as one CTest test (label quick by default).
function(ovr_test name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  # The test sources are a third of the build's translation units and most of
  # its compile time: in the optimised build the files of a tests/ folder
  # compile at -O1 with line tables only. Product sources that a test builds
  # in keep the product's flags, so the test runs the code that ships.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    foreach(src IN LISTS A_SOURCES)
      if(src MATCHES "(^|/)tests/")
        set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS -O1 -g1)
      endif()
    endforeach()
  endif()
  if(NOT A_LABELS)
    set(A_LABELS quick)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT 600
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# ovr_bench(NAME SOURCES... [LIBS ...]): a Google Benchmark executable (not a test).
function(ovr_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(OVR_BENCH)
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  endif()
endfunction()
