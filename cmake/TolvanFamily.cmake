# tolvan_family(<name> [DEPS libs...])
#
# One static library per package family: every *.cc below the calling folder
# except *_test.cc goes into tolvan_<name>; every *_test.cc goes into the test
# binary <name>_test. Test suites whose name ends in PeerTest start real
# servers and get the CTest label "peer"; the rest get "unit".
#
# NONRECURSIVE takes only the calling folder's own files (a package whose
# sub-folders are packages of their own).
function(tolvan_family name)
  cmake_parse_arguments(F "NONRECURSIVE" "" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  if(F_NONRECURSIVE)
    file(GLOB all_sources CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  else()
    file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  set(lib_sources "")
  set(test_sources "")
  foreach(src ${all_sources})
    set(skip FALSE)
    foreach(ex ${F_EXCLUDE})
      if(src MATCHES "${ex}")
        set(skip TRUE)
      endif()
    endforeach()
    if(skip)
      continue()
    endif()
    if(src MATCHES "_test\\.(cc|cpp)$" OR src MATCHES "/testdata/")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  add_library(tolvan_${name} STATIC ${lib_sources})
  target_link_libraries(tolvan_${name} PUBLIC ${F_DEPS})
  if(test_sources)
    add_executable(${name}_test ${test_sources})
    target_link_libraries(${name}_test PRIVATE tolvan_${name} ${F_TEST_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
    add_test(NAME ${name}_unit COMMAND ${name}_test --gtest_filter=-*PeerTest.*:*PeerTest/*)
    set_tests_properties(${name}_unit PROPERTIES LABELS unit TIMEOUT 600)
    add_test(NAME ${name}_peer COMMAND ${name}_test --gtest_filter=*PeerTest.*:*PeerTest/*)
    set_tests_properties(${name}_peer PROPERTIES LABELS peer TIMEOUT 900)
  endif()
endfunction()

# Adds every direct sub-folder that has a CMakeLists.txt, in name order.
function(tolvan_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
