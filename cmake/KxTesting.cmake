# kx_add_gtest(NAME SOURCES src... [LIBS lib...] [APPLIANCE] [ARGS arg...])
#
# A GoogleTest binary registered with CTest. APPLIANCE runs it as root inside
# the emulated appliance (private mount, network and PID namespaces, captured
# system log, stub programs at their real paths); ARGS go to the appliance.
set(KX_APPLIANCE ${CMAKE_SOURCE_DIR}/tests/appliance/appliance CACHE INTERNAL "")

function(kx_add_gtest name)
  cmake_parse_arguments(T "APPLIANCE" "" "SOURCES;LIBS;ARGS" ${ARGN})
  if(NOT KX_TESTS)
    return()
  endif()
  find_package(GTest REQUIRED)
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  if(T_APPLIANCE)
    add_test(NAME ${name}
             COMMAND ${KX_APPLIANCE} --build-dir ${CMAKE_BINARY_DIR} ${T_ARGS}
                     -- $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES LABELS appliance)
  else()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS unit)
  endif()
endfunction()

# kx_add_system_test(NAME SCRIPT file [ARGS arg...])
#
# A Python system test run inside the emulated appliance.
function(kx_add_system_test name)
  cmake_parse_arguments(T "" "SCRIPT" "ARGS" ${ARGN})
  add_test(NAME ${name}
           COMMAND ${KX_APPLIANCE} --build-dir ${CMAKE_BINARY_DIR} ${T_ARGS}
                   -- python3 -B ${T_SCRIPT})
  set_tests_properties(${name} PROPERTIES LABELS "appliance;system")
endfunction()
