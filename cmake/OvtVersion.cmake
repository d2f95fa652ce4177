# The version header (orvelant/version.h) and the git revision the build came from,
# read once at configure time from the working tree (no network): OVT_GIT_REVISION is
# `git describe --always --dirty`, or "unknown" outside a git checkout.
configure_file(${PROJECT_SOURCE_DIR}/cmake/version.h.in ${PROJECT_BINARY_DIR}/include/orvelant/version.h @ONLY)

set(OVT_GIT_REVISION "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --always --dirty --abbrev=12
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    RESULT_VARIABLE ovt_git_result OUTPUT_VARIABLE ovt_git_out ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(ovt_git_result EQUAL 0 AND ovt_git_out)
    set(OVT_GIT_REVISION "${ovt_git_out}")
  endif()
endif()
