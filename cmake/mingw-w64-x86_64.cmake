# Cross-build for 64-bit Windows with mingw-w64 (posix threads) on Linux;
# test programs run through Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QM_MINGW_TRIPLE x86_64-w64-mingw32)
# The -posix compilers: the -win32 ones have no std::thread / std::mutex.
set(CMAKE_C_COMPILER ${QM_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QM_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QM_MINGW_TRIPLE}-windres)

find_program(QM_WINE NAMES wine /usr/lib/wine/wine64)
if(QM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QM_WINE})
endif()

# nlohmann-json is header-only and lives in the host's /usr. Adding /usr/include
# as a whole would put the host's C library headers before mingw's, so a
# private root holds nothing but links to its headers and CMake package files.
set(QM_CROSS_ROOT ${CMAKE_BINARY_DIR}/cross-root)
if(NOT EXISTS ${QM_CROSS_ROOT}/usr/include/nlohmann AND EXISTS /usr/include/nlohmann)
  file(MAKE_DIRECTORY ${QM_CROSS_ROOT}/usr/include ${QM_CROSS_ROOT}/usr/share/cmake/nlohmann_json)
  file(CREATE_LINK /usr/include/nlohmann ${QM_CROSS_ROOT}/usr/include/nlohmann SYMBOLIC)
  # Link the package files one by one: the package computes its include
  # folder from where its files appear to lie, which must be the private root.
  file(GLOB _qm_json_cmake_files /usr/share/cmake/nlohmann_json/*.cmake)
  foreach(_qm_file IN LISTS _qm_json_cmake_files)
    get_filename_component(_qm_name ${_qm_file} NAME)
    file(CREATE_LINK ${_qm_file} ${QM_CROSS_ROOT}/usr/share/cmake/nlohmann_json/${_qm_name} SYMBOLIC)
  endforeach()
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${QM_MINGW_TRIPLE} ${QM_CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
