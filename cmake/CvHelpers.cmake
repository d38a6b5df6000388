# Warnings apply to our targets only, never to generated or system code.
set(CV_WARNINGS -Wall -Wextra)
# GCC 12 reports overlapping copies inside libstdc++'s own std::string code once it is inlined into
# optimised callers (GCC bug 105329); the reports name no fault of ours and vanish in GCC 13.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND CV_WARNINGS -Wno-restrict)
endif()

if(CV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# cv_library(NAME cv_core SOURCES a.cc b.cc DEPS other_targets...)
# Public include root is src/, so headers are included as "core/error.h".
function(cv_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SOURCES})
  target_include_directories(${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${A_NAME} PRIVATE ${CV_WARNINGS})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
endfunction()

# cv_test(NAME core_error_test SOURCES x_test.cc DEPS cv_core LABELS unit [TIMEOUT 60])
function(cv_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_compile_options(${A_NAME} PRIVATE ${CV_WARNINGS})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_test(NAME ${A_NAME} COMMAND ${A_NAME})
  set_tests_properties(${A_NAME} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
  # The sanitizer tree runs only the unit tests, so it builds only them (target cv_unit_tests).
  if("unit" IN_LIST A_LABELS)
    add_dependencies(cv_unit_tests ${A_NAME})
  endif()
endfunction()
