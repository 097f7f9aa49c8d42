# tamsel_test(NAME SOURCES... LIBS libs...): one GoogleTest program registered with ctest.
function(tamsel_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # The support libraries carry GoogleTest: they go first, so that the program takes it from
  # them and never links a second copy of its own.
  set(support)
  foreach(lib tamsel_family_kit tamsel_test_support)
    if(lib IN_LIST T_LIBS OR (lib STREQUAL "tamsel_test_support" AND support))
      list(REMOVE_ITEM T_LIBS ${lib})
      list(APPEND support ${lib})
    endif()
  endforeach()
  target_link_libraries(${name} PRIVATE ${support} ${T_LIBS} GTest::gtest GTest::gmock
                                        GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE TAMSEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             TAMSEL_DATA_DIR="${TAMSEL_DATA_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "TAMSEL_DATA_DIR=${TAMSEL_DATA_DIR}")
endfunction()

# tamsel_library(NAME SOURCES...): a shared library with include/ as its public interface.
function(tamsel_library name)
  add_library(${name} SHARED ${ARGN})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/include)
endfunction()

# Adds every direct subfolder of the current folder that has a CMakeLists.txt, so a new piece
# only needs its own folder.
function(tamsel_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# tamsel_platform_library(NAME DEPS libs...): a stand-in from the .cpp files of its folder;
# an interface target while the folder has none yet.
function(tamsel_platform_library name)
  cmake_parse_arguments(P "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    tamsel_library(${name} ${sources})
    target_link_libraries(${name} PUBLIC ${P_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${P_DEPS})
  endif()
endfunction()
