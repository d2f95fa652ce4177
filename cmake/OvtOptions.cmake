# SPDX-License-Identifier: Apache-2.0
# Warnings and sanitizers, applied per target through ovt_target_defaults(),
# never through global CMAKE_CXX_FLAGS edits.
add_library(ovt_build_flags INTERFACE)
target_compile_options(ovt_build_flags INTERFACE -Wall -Wextra -Wpedantic
  $<$<BOOL:${OVT_WARNINGS_AS_ERRORS}>:-Werror>
  # GCC 12 at -O3 reports "text" + std::to_string(n) as an overlapping memcpy inside
  # std::string (-Wrestrict), a known false positive of that release.
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>)
if(OVT_SANITIZE)
  # A report needs at least line tables; a build type with debug info of its own keeps it.
  target_compile_options(ovt_build_flags INTERFACE -fsanitize=${OVT_SANITIZE} -fno-omit-frame-pointer
    $<$<NOT:$<CONFIG:Debug,RelWithDebInfo>>:-g1>)
  target_link_options(ovt_build_flags INTERFACE -fsanitize=${OVT_SANITIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's flow analysis under sanitizer instrumentation reports uninitialised reads
    # and out-of-bounds sizes inside the standard library that are not there.
    target_compile_options(ovt_build_flags INTERFACE -Wno-maybe-uninitialized -Wno-stringop-overflow -Wno-array-bounds)
  endif()
  if(OVT_SANITIZE MATCHES "undefined")
    # An undefined-behaviour report fails the test instead of scrolling past. GCC's
    # "undefined" leaves out a double too large for its integer, which clang's includes.
    target_compile_options(ovt_build_flags INTERFACE -fno-sanitize-recover=all
                           $<$<CXX_COMPILER_ID:GNU>:-fsanitize=float-cast-overflow>)
  endif()
endif()

function(ovt_target_defaults target)
  target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:ovt_build_flags>)
endfunction()
