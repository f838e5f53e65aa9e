# The dense side of the KORVEL matrix library: the handle and its allocator,
# host threads, the task scheduler of the threaded tile factorisations, the
# recursive and tiled Cholesky factorisations, the packed adapters, inversions,
# the threaded sweep, the packed sweep services (serial, or through the host's
# sweep extension), factor updates, conversions and the small routines.
file(GLOB KOR_MATRIX_DENSE_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
list(FILTER KOR_MATRIX_DENSE_SOURCES EXCLUDE REGEX "/sparse_[^/]*$")
ovr_module_library(kor_matrix_dense SOURCES ${KOR_MATRIX_DENSE_SOURCES}
                   MODULES korvel LIBS ovr_numeric ovr_common_host)

# One test executable per tests/test_*.cpp file of the dense side.
file(GLOB KOR_MATRIX_DENSE_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_*.cpp)
list(FILTER KOR_MATRIX_DENSE_TESTS EXCLUDE REGEX "sparse_[^/]*$")
foreach(t IN LISTS KOR_MATRIX_DENSE_TESTS)
  get_filename_component(n ${t} NAME_WE)
  ovr_test(kormatrix_${n} SOURCES ${t} LIBS kor_matrix_dense ovr_testkit ${OVR_LAPACK_LIBRARY})
endforeach()
# The sweep through the host's sweep extension, under the in-process host.
file(GLOB KOR_MATRIX_DENSE_LIVE CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/live_*.cpp)
foreach(t IN LISTS KOR_MATRIX_DENSE_LIVE)
  get_filename_component(n ${t} NAME_WE)
  ovr_test(kormatrix_${n} SOURCES ${t} LIBS kor_matrix_dense ovr_numeric_host ovr_testkit)
endforeach()
