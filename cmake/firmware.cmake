# Flags and target helpers of the firmware tree.

set(FW_CPU_FLAGS -mcpu=cortex-m3 -mthumb)
set(FW_COMPILE_FLAGS ${FW_CPU_FLAGS}
    -ffunction-sections -fdata-sections -Wall -Wextra -g)
set(FW_CXX_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)
# The firmware uses the C++ headers only (<cstdint>, <atomic>, ...) and nothing of the C++
# library's archives, which the g++ driver would add to every link: the links name the C
# libraries themselves, so the toolchain's 1.5 GiB of prebuilt C++ libraries
# (libstdc++-arm-none-eabi-newlib) need not be installed; the headers are in
# libstdc++-arm-none-eabi-dev.
set(FW_NO_LIBSTDCXX -nodefaultlibs)
set(FW_SYSTEM_LIBS m -Wl,--start-group gcc c -Wl,--end-group -Wl,--start-group gcc c nosys -Wl,--end-group)
set(FW_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/firmware/platform/stm32f10x_cl.ld)

# Optimisation is -O2 unless a module asks otherwise (COMPILE_OPTIONS on its sources).
string(REPLACE "-O3" "" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")
string(REPLACE "-O3" "" CMAKE_C_FLAGS_RELEASE "${CMAKE_C_FLAGS_RELEASE}")
set(FW_OPT -O2)

# Applies the firmware compile flags to a target.
function(fw_target_flags target)
  target_compile_options(${target} PRIVATE ${FW_COMPILE_FLAGS} ${FW_OPT}
      $<$<COMPILE_LANGUAGE:CXX>:${FW_CXX_FLAGS}>)
endfunction()

# fw_image(NAME SOURCES ... [DEFINITIONS ...] [LIBRARIES ...] [INCLUDES ...] [NO_INSTALL])
# Links NAME.elf with the start-up code and linker script, then makes NAME.bin,
# NAME.hex and NAME.map and prints the size report. `cmake --install` copies the four
# files to images/, except for test images: NO_INSTALL, or any image defined under tests/.
function(fw_image name)
  cmake_parse_arguments(A "NO_INSTALL" "" "SOURCES;DEFINITIONS;LIBRARIES;INCLUDES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES SUFFIX ".elf")
  fw_target_flags(${name})
  target_compile_definitions(${name} PRIVATE ${A_DEFINITIONS})
  target_include_directories(${name} PRIVATE ${A_INCLUDES})
  target_link_libraries(${name} PRIVATE ${A_LIBRARIES} fw_platform)
  target_link_options(${name} PRIVATE ${FW_CPU_FLAGS}
      -T${FW_LINKER_SCRIPT} -Wl,--gc-sections -Wl,-Map=$<TARGET_FILE_DIR:${name}>/${name}.map
      -Wl,--print-memory-usage --specs=nano.specs --specs=nosys.specs -nostartfiles ${FW_NO_LIBSTDCXX})
  target_link_libraries(${name} PRIVATE ${FW_SYSTEM_LIBS})
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${FW_LINKER_SCRIPT})
  add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}> $<TARGET_FILE_DIR:${name}>/${name}.bin
      COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${name}> $<TARGET_FILE_DIR:${name}>/${name}.hex
      COMMAND ${CMAKE_SIZE} $<TARGET_FILE:${name}>
      BYPRODUCTS ${CMAKE_CURRENT_BINARY_DIR}/${name}.bin ${CMAKE_CURRENT_BINARY_DIR}/${name}.hex
      VERBATIM)
  string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${CMAKE_SOURCE_DIR}/tests/" under_tests)
  if(NOT A_NO_INSTALL AND NOT under_tests EQUAL 0)
    install(FILES $<TARGET_FILE:${name}>
                  $<TARGET_FILE_DIR:${name}>/${name}.bin
                  $<TARGET_FILE_DIR:${name}>/${name}.hex
                  $<TARGET_FILE_DIR:${name}>/${name}.map
            DESTINATION images)
  endif()
endfunction()

# fw_module(NAME SOURCES ... HEADERS ... [INCLUDES ...] [OPTIONS ...])
# One relocatable object NAME.o (partial link of its sources) and its public headers.
function(fw_module name)
  cmake_parse_arguments(A "" "" "SOURCES;HEADERS;INCLUDES;OPTIONS;DEFINITIONS" ${ARGN})
  add_library(${name}_objs OBJECT ${A_SOURCES})
  fw_target_flags(${name}_objs)
  target_compile_options(${name}_objs PRIVATE ${A_OPTIONS})
  target_compile_definitions(${name}_objs PRIVATE ${A_DEFINITIONS})
  target_include_directories(${name}_objs PUBLIC ${A_INCLUDES})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.o)
  add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_LINKER} -r -o ${out} $<TARGET_OBJECTS:${name}_objs>
      DEPENDS $<TARGET_OBJECTS:${name}_objs>
      COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${out})
  set_property(TARGET ${name} PROPERTY FW_OBJECT ${out})
  install(FILES ${out} DESTINATION modules)
  install(FILES ${A_HEADERS} DESTINATION modules/include)
endfunction()
