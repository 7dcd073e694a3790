# Compiler faults that -Werror would otherwise turn into build failures. Each
# is silenced for the compiler that has it, for that warning, on the sources
# where it fires, and nowhere else.

# kx_gcc_bug_105329(source...)
#
# GCC bug 105329: from GCC 12, at -O3, std::string's concatenations inline
# into a bogus -Wrestrict on memcpy in libstdc++'s char_traits.h.
function(kx_gcc_bug_105329)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -Wno-restrict)
  endif()
endfunction()
