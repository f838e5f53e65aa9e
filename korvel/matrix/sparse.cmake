# The sparse side of the KORVEL matrix library: storage, ordering, symbolic and
# numeric factors (plain and supernodal), solves, products, adjoints and the
# compressed-column utilities.
file(GLOB KORVEL_SPARSE_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/sparse_*.cpp)
ovr_module_library(korvel_sparse SOURCES ${KORVEL_SPARSE_SOURCES}
                   MODULES korvel LIBS ovr_numeric kor_matrix_dense)

# One test executable per tests/sparse_test_*.cpp file; the comparisons with
# the reference sparse Cholesky library run when it is installed.
find_path(KORVEL_CHOLMOD_INCLUDE cholmod.h PATH_SUFFIXES suitesparse)
find_library(KORVEL_CHOLMOD_LIBRARY cholmod)
file(GLOB KORVEL_SPARSE_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/sparse_test_*.cpp)
foreach(t IN LISTS KORVEL_SPARSE_TESTS)
  get_filename_component(name ${t} NAME_WE)
  if(name STREQUAL "sparse_test_cholmod")
    if(KORVEL_CHOLMOD_INCLUDE AND KORVEL_CHOLMOD_LIBRARY)
      ovr_test(korvel_${name} SOURCES ${t} LIBS korvel_sparse ${KORVEL_CHOLMOD_LIBRARY})
      target_include_directories(korvel_${name} PRIVATE ${KORVEL_CHOLMOD_INCLUDE})
    endif()
  elseif(name STREQUAL "sparse_test_large_ordering")
    ovr_test(korvel_${name} SOURCES ${t} LIBS korvel_sparse LABELS slow)
  else()
    ovr_test(korvel_${name} SOURCES ${t} LIBS korvel_sparse ovr_testkit ${OVR_LAPACK_LIBRARY})
  endif()
endforeach()
