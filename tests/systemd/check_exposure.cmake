# SPDX-License-Identifier: Apache-2.0
# cmake -P script: `systemd-analyze security --offline=yes` rates each of UNITS, alone and
# with the HCI monitor's drop-in DROP_IN, at 2.0 or less ("OK").
function(exposure unit)
  execute_process(COMMAND ${ANALYZE} security --offline=yes --no-pager ${unit}
    OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT out MATCHES "Overall exposure level for [^:]*: ([0-9.]+)")
    message(FATAL_ERROR "systemd-analyze gave no exposure level for ${unit}:\n${out}\n${err}")
  endif()
  set(level ${CMAKE_MATCH_1})
  message(STATUS "${unit}: ${level}")
  if(level GREATER 2.0)
    message(FATAL_ERROR "${unit} is rated ${level}, above 2.0:\n${out}")
  endif()
endfunction()

file(READ ${DROP_IN} drop_in)
string(REGEX REPLACE "^.*\\[Service\\]\n" "" drop_in "${drop_in}")
foreach(unit ${UNITS})
  exposure(${unit})
  # A drop-in's lines apply after the unit's: appended to its [Service] section, the last one.
  get_filename_component(name ${unit} NAME)
  set(merged ${WORK_DIR}/hci-monitor-${name})
  file(READ ${unit} text)
  string(REPLACE "\n[Install]" "${drop_in}\n[Install]" text "${text}")
  file(WRITE ${merged} "${text}")
  exposure(${merged})
endforeach()
