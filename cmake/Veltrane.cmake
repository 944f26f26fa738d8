include(GoogleTest)

# Shared helpers for the project's CMake files.

# vtr_library(NAME SOURCES ... [DEPS ...]): one static library per folder; headers are
# included from the source root ("common/json/json.hpp").
function(vtr_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${VELTRANE_UNITY})
endfunction()

# vtr_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [RESOURCE_LOCK ...] [TIMEOUT s] [GTK|GTK_ONLY]
#          [GTK_FILTER gtest-filter]):
# a GoogleTest executable whose cases are discovered when ctest runs. GTK runs every case a
# second time as `gtk.<case>` (label `gtk` only) with the programs it starts on the real web view,
# each run on a private X server and session bus; GTK_ONLY runs the cases only that way.
# GTK_FILTER narrows the gtk runs (a gtest filter such as "-Suite.Case"). Parametrised cases
# are named by their suite's name generator, never by their parameter's bytes.
function(vtr_test name)
  cmake_parse_arguments(A "GTK;GTK_ONLY" "TIMEOUT;LABELS;RESOURCE_LOCK;GTK_FILTER" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set(props LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
  if(A_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
  # Where tests find the built programs, the sources and the fakes.
  target_compile_definitions(${name} PRIVATE
    VTR_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    VTR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VTR_BUILD_DIR="${CMAKE_BINARY_DIR}")
  if(NOT A_GTK_ONLY)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES PROPERTIES ${props})
  endif()
  if(A_GTK OR A_GTK_ONLY)
    # The launcher passes every other run through unchanged.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/support/with-display.sh)
    set(gtk_props LABELS gtk TIMEOUT ${A_TIMEOUT} ENVIRONMENT VELTRANE_TEST_WEBVIEW=gtk)
    if(A_RESOURCE_LOCK)
      list(APPEND gtk_props RESOURCE_LOCK "${A_RESOURCE_LOCK}")
    endif()
    set(gtk_filter)
    if(A_GTK_FILTER)
      set(gtk_filter TEST_FILTER "${A_GTK_FILTER}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES TEST_PREFIX gtk. ${gtk_filter} PROPERTIES ${gtk_props})
  endif()
endfunction()

# vtr_subdirectories(): adds every direct subfolder that has a CMakeLists.txt, so that a new
# module needs no edit of its parent folder.
macro(vtr_subdirectories)
  file(GLOB _vtr_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _vtr_children)
  foreach(_vtr_child IN LISTS _vtr_children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_vtr_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_vtr_child}/CMakeLists.txt)
      add_subdirectory(${_vtr_child})
    endif()
  endforeach()
endmacro()
