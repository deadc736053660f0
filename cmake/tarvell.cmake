# tarvell_library(<folder> SOURCES ... DEPS ...)  ->  static library tarvell_<folder>
function(tarvell_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tarvell_${name} STATIC ${A_SOURCES})
  target_include_directories(tarvell_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(tarvell_${name} PUBLIC ${A_DEPS})
endfunction()

# tarvell_tests(<folder> SOURCES ... DEPS ...)  ->  one GoogleTest program registered with CTest
function(tarvell_tests name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(tarvell_${name}_tests ${A_SOURCES})
  target_link_libraries(tarvell_${name}_tests PRIVATE ${A_DEPS} GTest::gtest_main GTest::gmock)
  target_include_directories(tarvell_${name}_tests PRIVATE ${PROJECT_SOURCE_DIR})
  # Files a test writes (rendered PNGs) go to its own build folder.
  target_compile_definitions(tarvell_${name}_tests PRIVATE TARVELL_TEST_OUTPUT_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  add_test(NAME ${name} COMMAND tarvell_${name}_tests --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TARVELL_TESTDATA=${PROJECT_SOURCE_DIR}/testdata")
endfunction()
