# Small helpers so that every subsystem folder declares itself in a few lines.
include_guard(GLOBAL)
include(GoogleTest)

# agg_library(NAME <name> DEPS <targets...>)
# Builds every .cc of the calling folder (recursively) into the static library agg_<name>.
function(agg_library)
  cmake_parse_arguments(ARG "" "NAME" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  add_library(agg_${ARG_NAME} STATIC ${srcs})
  target_include_directories(agg_${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(agg_${ARG_NAME} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# agg_test(NAME <name> LABELS <labels...> DEPS <targets...> [SOURCES files...] [SERIAL])
# One GoogleTest binary per call; every test case is registered with CTest under the labels.
# Without SOURCES it takes the *_test.cc files of the calling folder.
function(agg_test)
  cmake_parse_arguments(ARG "SERIAL" "NAME;TIMEOUT" "LABELS;DEPS;SOURCES;LOCKS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${ARG_NAME} TEST_LIST ${ARG_NAME}_TESTS DISCOVERY_TIMEOUT 60
                       PROPERTIES ${props})
  # gtest_discover_tests flattens list-valued properties (several labels, several environment
  # entries), so those are set by a file that ctest reads after the discovered tests.
  set(env "AGG_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "AGG_BINARY_DIR=${PROJECT_BINARY_DIR}")
  set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_properties.cmake)
  file(WRITE ${props_file}
       "if(${ARG_NAME}_TESTS)\n"
       "  set_tests_properties(\${${ARG_NAME}_TESTS} PROPERTIES\n"
       "    LABELS \"${ARG_LABELS}\" ENVIRONMENT \"${env}\" RESOURCE_LOCK \"${ARG_LOCKS}\")\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
  # The ThreadSanitizer run builds only these (target concurrency_tests).
  if("concurrency" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY AGG_CONCURRENCY_TARGETS ${ARG_NAME})
  endif()
endfunction()

# agg_benchmark(NAME <name> DEPS <targets...> [SOURCES files...])
# A Google Benchmark program; without SOURCES it takes the *_benchmark.cc files of the folder.
function(agg_benchmark)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;SOURCES" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_benchmark.cc)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()
