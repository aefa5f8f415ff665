# Helpers shared by every subsystem folder.
#
# A subsystem folder holds its sources (*.cpp) and, beside them, its unit
# tests (*_test.cpp). Sources are found by glob so that a new file needs no
# edit here; CONFIGURE_DEPENDS re-runs the glob on every build.

function(tkrb_subsystem name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${name}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  if(NOT srcs)
    return()
  endif()
  add_library(tkrb_${name} OBJECT ${srcs})
  target_include_directories(tkrb_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(tkrb_${name} PRIVATE ${TKRB_WARNINGS})
  target_link_libraries(tkrb_${name} PUBLIC Threads::Threads ZLIB::ZLIB OpenSSL::Crypto)
endfunction()

# Every test binary runs through tests/launcher, which gives it network and
# IPC namespaces of its own; under a cross build the emulator follows it.
set(TKRB_LAUNCHER ${CMAKE_SOURCE_DIR}/tests/launcher)

function(tkrb_subsystem_tests name)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${name}/*_test.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(base ${t} NAME_WE)
    set(target ${name}_${base})
    add_executable(${target} ${t})
    target_compile_options(${target} PRIVATE ${TKRB_WARNINGS})
    target_link_libraries(${target} PRIVATE tkrb tkrb_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
    add_test(NAME ${target}
             COMMAND ${TKRB_LAUNCHER} ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${target}>)
    set_tests_properties(${target} PROPERTIES TIMEOUT 300 LABELS ${name})
  endforeach()
endfunction()
