# The `flash` target: writes one firmware image to the board through an ST-LINK probe.
#
#   cmake --build <firmware build dir> --target flash                    # Tarvik
#   cmake -DFLASH_IMAGE=Pemrod <firmware build dir> && cmake --build ... --target flash
#
# FLASH_TOOL picks the programmer: auto (st-flash if installed, else OpenOCD), st-flash or
# openocd. Without the programmer the target says so before anything is built; installed
# later, the next run of the target notices, reconfigures and builds. This file is also
# the script the target runs (cmake -P).

if(CMAKE_SCRIPT_MODE_FILE AND STEP STREQUAL "missing")
  # --- Script mode, no programmer when configured: TOOL and STAMP come from the target. --
  find_program(ST_FLASH st-flash)
  find_program(OPENOCD openocd)
  if((TOOL STREQUAL "auto" AND (ST_FLASH OR OPENOCD)) OR (TOOL STREQUAL "st-flash" AND ST_FLASH)
     OR (TOOL STREQUAL "openocd" AND OPENOCD))
    file(TOUCH "${STAMP}")  # the build reconfigures at its next run and wires the target up
    message(FATAL_ERROR "flash: the programmer is installed now; run the flash target again.")
  endif()
  if(TOOL STREQUAL "auto")
    set(what "neither st-flash nor openocd is installed")
  else()
    set(what "${TOOL} is not installed")
  endif()
  message(FATAL_ERROR
      "flash: ${what}; nothing was built.\n"
      "Install one of the Debian packages:\n"
      "  sudo apt-get install stlink-tools   # st-flash\n"
      "  sudo apt-get install openocd\n"
      "then run the flash target again.")
endif()

if(CMAKE_SCRIPT_MODE_FILE)
  # --- Script mode: IMAGE_ELF, IMAGE_BIN, TOOL and OPENOCD_CFG come from the target. -----
  if(NOT EXISTS "${IMAGE_ELF}")
    message(FATAL_ERROR "flash: image ${IMAGE_ELF} does not exist; build it first.")
  endif()
  find_program(ST_FLASH st-flash)
  find_program(OPENOCD openocd)
  set(use "")
  if(TOOL STREQUAL "st-flash" OR (TOOL STREQUAL "auto" AND ST_FLASH))
    set(use st-flash)
  elseif(TOOL STREQUAL "openocd" OR (TOOL STREQUAL "auto" AND OPENOCD))
    set(use openocd)
  endif()

  if(use STREQUAL "st-flash" AND ST_FLASH)
    message(STATUS "flash: writing ${IMAGE_BIN} at 0x08000000 with st-flash")
    execute_process(COMMAND ${ST_FLASH} --reset write ${IMAGE_BIN} 0x08000000
                    RESULT_VARIABLE rc)
  elseif(use STREQUAL "openocd" AND OPENOCD)
    message(STATUS "flash: writing ${IMAGE_ELF} with OpenOCD (${OPENOCD_CFG})")
    set(args)
    foreach(cfg ${OPENOCD_CFG})
      list(APPEND args -f ${cfg})
    endforeach()
    execute_process(COMMAND ${OPENOCD} ${args} -c "program ${IMAGE_ELF} verify reset exit"
                    RESULT_VARIABLE rc)
  else()
    if(TOOL STREQUAL "auto")
      set(what "neither st-flash nor openocd is installed")
    else()
      set(what "${TOOL} is not installed")
    endif()
    message(FATAL_ERROR
        "flash: ${what}.\n"
        "Install one of the Debian packages:\n"
        "  sudo apt-get install stlink-tools   # st-flash\n"
        "  sudo apt-get install openocd\n"
        "then run the flash target again.")
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "flash: ${use} failed (${rc}). Is the ST-LINK connected and the board powered?")
  endif()
  return()
endif()

# --- Configure mode: define the target. ---------------------------------------------------
set(FLASH_IMAGE Tarvik CACHE STRING "Image the flash target writes (an fw_image target, e.g. Tarvik or Pemrod)")
set(FLASH_TOOL auto CACHE STRING "Programmer of the flash target: auto, st-flash or openocd")
set_property(CACHE FLASH_TOOL PROPERTY STRINGS auto st-flash openocd)
set(FLASH_OPENOCD_CONFIG "interface/stlink.cfg;target/stm32f1x.cfg" CACHE STRING
    "OpenOCD configuration files for the flash target")

# The programmer is looked for now, so that a missing one is said before the image is
# built; the stamp makes the build reconfigure once the target has seen one installed.
find_program(FLASH_ST_FLASH st-flash)
find_program(FLASH_OPENOCD openocd)
set(flash_stamp ${CMAKE_BINARY_DIR}/flash-programmer.stamp)
if(NOT EXISTS ${flash_stamp})
  file(TOUCH ${flash_stamp})
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${flash_stamp})
set(flash_have_tool OFF)
if((FLASH_TOOL STREQUAL "auto" AND (FLASH_ST_FLASH OR FLASH_OPENOCD)) OR (FLASH_TOOL STREQUAL "st-flash" AND FLASH_ST_FLASH)
   OR (FLASH_TOOL STREQUAL "openocd" AND FLASH_OPENOCD))
  set(flash_have_tool ON)
endif()

if(TARGET ${FLASH_IMAGE} AND NOT flash_have_tool)
  add_custom_target(flash
      COMMAND ${CMAKE_COMMAND} -DSTEP=missing -DTOOL=${FLASH_TOOL} -DSTAMP=${flash_stamp}
              -P ${CMAKE_CURRENT_LIST_FILE}
      USES_TERMINAL
      COMMENT "Looking for st-flash or OpenOCD"
      VERBATIM)
elseif(TARGET ${FLASH_IMAGE})
  add_custom_target(flash
      COMMAND ${CMAKE_COMMAND}
              -DIMAGE_ELF=$<TARGET_FILE:${FLASH_IMAGE}>
              -DIMAGE_BIN=$<TARGET_FILE_DIR:${FLASH_IMAGE}>/${FLASH_IMAGE}.bin
              -DTOOL=${FLASH_TOOL}
              "-DOPENOCD_CFG=${FLASH_OPENOCD_CONFIG}"
              -P ${CMAKE_CURRENT_LIST_FILE}
      DEPENDS ${FLASH_IMAGE}
      USES_TERMINAL
      COMMENT "Flashing ${FLASH_IMAGE}"
      VERBATIM)
else()
  add_custom_target(flash
      COMMAND ${CMAKE_COMMAND} -E echo "flash: there is no image target named '${FLASH_IMAGE}' (set FLASH_IMAGE)."
      COMMAND ${CMAKE_COMMAND} -E false
      VERBATIM)
endif()
