# SPDX-License-Identifier: Apache-2.0
# cmake -P script: the vendored uPlot files (VENDORED) are byte for byte those of the
# npm package (NPM), and its version is the one the vendored README names.
foreach(pair "uPlot.iife.min.js=dist/uPlot.iife.min.js" "uPlot.min.css=dist/uPlot.min.css" "LICENSE=LICENSE")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 ours)
  list(GET pair 1 theirs)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${VENDORED}/${ours} ${NPM}/${theirs} RESULT_VARIABLE differ)
  if(differ)
    message(FATAL_ERROR "web/vendor/uplot/${ours} differs from the npm package's ${theirs}")
  endif()
endforeach()
file(READ ${NPM}/package.json package)
string(JSON version GET "${package}" version)
file(READ ${VENDORED}/README.md readme)
if(NOT readme MATCHES "^uPlot ${version} ")
  message(FATAL_ERROR "web/vendor/uplot/README.md names another version than the npm package's ${version}")
endif()
