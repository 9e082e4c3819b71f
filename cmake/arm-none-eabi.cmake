# Cross toolchain for the Cortex-M3 firmware tree (Debian's gcc-arm-none-eabi).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

find_program(ARM_CXX arm-none-eabi-g++ REQUIRED)
get_filename_component(ARM_BIN_DIR "${ARM_CXX}" DIRECTORY)

set(CMAKE_C_COMPILER   "${ARM_BIN_DIR}/arm-none-eabi-gcc")
set(CMAKE_CXX_COMPILER "${ARM_CXX}")
set(CMAKE_ASM_COMPILER "${ARM_BIN_DIR}/arm-none-eabi-gcc")
set(CMAKE_OBJCOPY      "${ARM_BIN_DIR}/arm-none-eabi-objcopy" CACHE FILEPATH "objcopy")
set(CMAKE_SIZE         "${ARM_BIN_DIR}/arm-none-eabi-size"    CACHE FILEPATH "size")
set(CMAKE_LINKER       "${ARM_BIN_DIR}/arm-none-eabi-ld"      CACHE FILEPATH "ld")

# The compiler cannot link a test program without our start-up code and linker script.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
