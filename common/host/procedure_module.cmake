# ovr_procedure_module(TARGET MODULE peltrax|korvel SOURCES ...)
# The shared library of a procedure module: the driver's sources plus every
# module-side library registered for the module (global property OVR_<m>_LIBS),
# placed in the build's module directory, exporting only duz_main and qxvercn1.
function(ovr_procedure_module target)
  cmake_parse_arguments(A "" "MODULE" "SOURCES" ${ARGN})
  set(OVR_MODULE_EXPORTS_MAP ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/module_exports.map)
  set(OVR_MODULE_EXPORTS_CHECK ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/check_exports.cmake)
  set(OVR_MODULE_DIR ${CMAKE_BINARY_DIR}/modules)
  # Build texts of the version record, taken at configuration (SOURCE_DATE_EPOCH is
  # honoured, so a reproducible build gets reproducible texts). One instant feeds
  # the seconds and both date texts.
  set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
  string(TIMESTAMP OVR_BUILD_EPOCH "%s" UTC)
  set(ENV{SOURCE_DATE_EPOCH} ${OVR_BUILD_EPOCH})
  string(TIMESTAMP OVR_BUILD_DATE "%b %d %Y" UTC)
  string(TIMESTAMP OVR_BUILD_DATE_TIME "%a %b %d %H:%M:%S UTC %Y" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
  get_property(libs GLOBAL PROPERTY OVR_${A_MODULE}_LIBS)
  list(REMOVE_DUPLICATES libs)
  string(REPLACE ";" "," libs_csv "${libs}")
  add_library(${target} SHARED ${A_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE "$<LINK_GROUP:RESCAN,${libs_csv}>"
                        ${OVR_BLAS_LIBRARY} Threads::Threads)
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${OVR_MODULE_EXPORTS_MAP}
    -Wl,--undefined=duz_main -Wl,--undefined=qxvercn1)
  if(NOT OVR_SANITIZE)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${OVR_MODULE_DIR}
    LINK_DEPENDS ${OVR_MODULE_EXPORTS_MAP})
  # The build texts change at every configuration and name the tree: only the
  # records source takes them, so the other sources of the module keep hitting
  # the compiler cache across configurations and clones.
  set(records_sources ${A_SOURCES})
  list(FILTER records_sources INCLUDE REGEX "_records\\.cpp$")
  if(NOT records_sources)
    message(FATAL_ERROR "${target}: no *_records.cpp source takes the build texts")
  endif()
  set_property(SOURCE ${records_sources} APPEND PROPERTY COMPILE_DEFINITIONS
    OVR_BUILD_EPOCH=${OVR_BUILD_EPOCH}ull
    OVR_BUILD_DATE="${OVR_BUILD_DATE}"
    OVR_BUILD_DATE_TIME="${OVR_BUILD_DATE_TIME}"
    OVR_BUILD_TREE="${CMAKE_SOURCE_DIR}:${CMAKE_BINARY_DIR}"
    OVR_BUILD_PLATFORM="${CMAKE_SYSTEM_NAME} ${CMAKE_SYSTEM_PROCESSOR}")
  add_test(NAME ${target}_exports
           COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:${target}> -P ${OVR_MODULE_EXPORTS_CHECK})
  set_tests_properties(${target}_exports PROPERTIES LABELS quick)
endfunction()
