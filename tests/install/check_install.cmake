# SPDX-License-Identifier: Apache-2.0
# cmake -P script: installs the library, moves the installed tree elsewhere, and builds and
# runs an application of each component from there with the README's find_package and
# pkg-config lines. Defines: SOURCE_DIR, WORK_DIR, CONSUMER_DIR, GENERATOR, CXX, LINKAGE
# (shared: install BUILD_DIR; static: build the library statically first) and COMPONENTS.
function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGV}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

# What each application prints when it runs.
set(expected_core "temperature 23.45 \\(orvelant [0-9]+\\.[0-9]+\\.[0-9]+\\)")
set(expected_decrypt "decrypt devices 1")
set(expected_capture "capture events 2")
set(expected_bluez "bluez factory made")
set(expected_fleet "fleet topic ovt/home/gateway/hall_2F1/status")
set(expected_orvelant "all components ovt/home/gateway/gw/status")
# What an application of core alone must not load: the other components' dependencies.
set(not_for_core "liborvelant-(decrypt|capture|bluez|fleet)|libpcap|libsystemd|libsdbus-c\\+\\+|libmosquitto|libcrypto")

# The README's lines, for core and for all; the test uses them as written there.
file(READ ${SOURCE_DIR}/README.md readme)
foreach(line
    "find_package(orvelant REQUIRED COMPONENTS core)"
    "target_link_libraries(app PRIVATE orvelant::core)"
    "as `orvelant::orvelant`"
    "c++ -std=c++20 app.cpp $(pkg-config --cflags --libs orvelant-core)")
  string(FIND "${readme}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "README.md no longer says: ${line}")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
if(LINKAGE STREQUAL "static")
  set(BUILD_DIR ${WORK_DIR}/library)
  # Unoptimised: what is checked is how it installs and links, and CI builds it on two cores.
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR} -G ${GENERATOR} -DCMAKE_BUILD_TYPE=
      -DCMAKE_CXX_FLAGS=-O0 -DCMAKE_CXX_COMPILER=${CXX} -DBUILD_SHARED_LIBS=OFF
      -DOVT_BUILD_TESTS=OFF -DOVT_BUILD_TOOLS=OFF -DOVT_BUILD_BENCHMARKS=OFF -DOVT_WITH_PYTHON=OFF)
  run(${CMAKE_COMMAND} --build ${BUILD_DIR} --parallel 4)
endif()

# Installed under one prefix, used from another: nothing may remember where it was put.
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/installed)
file(RENAME ${WORK_DIR}/installed ${WORK_DIR}/moved)
set(prefix ${WORK_DIR}/moved)
file(GLOB_RECURSE pc_files ${prefix}/*/pkgconfig/orvelant.pc)
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
get_filename_component(lib_dir ${pc_dir} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})

function(check_output component how)
  if(NOT last_output MATCHES "${expected_${component}}")
    message(FATAL_ERROR "${component} application (${how}) printed: ${last_output}")
  endif()
endfunction()

function(check_core_alone app how)
  run(readelf -d ${app})
  if(last_output MATCHES "${not_for_core}")
    message(FATAL_ERROR "an application of core alone (${how}) links more:\n${last_output}")
  endif()
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${lib_dir} ldd ${app})
  if(last_output MATCHES "${not_for_core}")
    message(FATAL_ERROR "an application of core alone (${how}) loads more:\n${last_output}")
  endif()
endfunction()

foreach(component ${COMPONENTS})
  # find_package
  set(build ${WORK_DIR}/cmake-${component})
  run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${build} -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
      -DCMAKE_PREFIX_PATH=${prefix} -DOVT_COMPONENT=${component})
  run(${CMAKE_COMMAND} --build ${build})
  run(${build}/app)
  check_output(${component} find_package)

  # pkg-config
  if(component STREQUAL "orvelant")
    set(module orvelant)
  else()
    set(module orvelant-${component})
  endif()
  # One line for both: a static install's .pc hands its dependencies on without --static.
  run(pkg-config --cflags --libs ${module})
  separate_arguments(flags UNIX_COMMAND "${last_output}")
  set(app ${WORK_DIR}/pkg-config-${component})
  run(${CXX} -std=c++20 ${CONSUMER_DIR}/${component}.cpp ${flags} -o ${app})
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${lib_dir} ${app})
  check_output(${component} pkg-config)

  if(component STREQUAL "core")
    check_core_alone(${build}/app find_package)
    check_core_alone(${app} pkg-config)
  endif()
endforeach()
