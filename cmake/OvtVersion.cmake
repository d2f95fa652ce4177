# SPDX-License-Identifier: Apache-2.0
# The version header (orvelant/version.h) and the git revision the build came from,
# read once at configure time from the working tree (no network): OVT_GIT_REVISION is
# `git describe --always --dirty`; outside a git checkout (a copy, a tarball) the
# environment's $OVT_GIT_REVISION, else "unknown".
configure_file(${PROJECT_SOURCE_DIR}/cmake/version.h.in ${PROJECT_BINARY_DIR}/include/orvelant/version.h @ONLY)

set(OVT_GIT_REVISION "unknown")
if(DEFINED ENV{OVT_GIT_REVISION})
  set(OVT_GIT_REVISION "$ENV{OVT_GIT_REVISION}")
endif()
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --always --dirty --abbrev=12
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    RESULT_VARIABLE ovt_git_result OUTPUT_VARIABLE ovt_git_out ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(ovt_git_result EQUAL 0 AND ovt_git_out)
    set(OVT_GIT_REVISION "${ovt_git_out}")
  endif()
endif()
