# Helpers that give every target of this project the same warnings and layout.

set(OSKA_WARNINGS
  -Wall -Wextra -Wpedantic -Werror
  -Wnon-virtual-dtor -Woverloaded-virtual -Wcast-align -Wformat=2
  -Wimplicit-fallthrough -Wmissing-declarations -Wshadow)
# GCC 12 reports impossible overlaps inside libstdc++'s std::string concatenation when it
# inlines deeply (-O3, the Release builds); a known false positive fixed in GCC 13.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND OSKA_WARNINGS -Wno-restrict)
endif()

# Link-time optimisation of the optimised builds (Release, RelWithDebInfo, MinSizeRel) with
# g++: every executable is optimised as one program when it is linked, which leaves out what
# the program never reaches (a third of the service's size: docs/performance.md, "Runtime
# closure of the service"). For every target of the project, the tests included, so that they
# run the code the packages ship (an LTO object linked without LTO would need a second, "fat"
# copy of its code, and archives indexed by their intermediate code mislead the linker then).
# Off under the sanitizers (clang; a finding should point at the code as written). A change
# to a library then relinks, as a whole program, every executable that links it (all the
# tests after a change to logging/: about a minute at -j4 instead of a few seconds);
# -DOSKA_LTO=OFF gives a quick edit-and-test loop, CI and the packages keep it on.
set(OSKA_LTO_DEFAULT OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT OSKA_SANITIZE AND NOT OSKA_SANITIZE_THREAD)
  include(CheckIPOSupported)
  check_ipo_supported(RESULT OSKA_LTO_DEFAULT LANGUAGES C CXX)
endif()
option(OSKA_LTO "Link-time optimisation of the optimised builds" ${OSKA_LTO_DEFAULT})
if(OSKA_LTO AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  message(FATAL_ERROR "OSKA_LTO needs g++ (its options and warnings are g++'s)")
endif()
if(OSKA_LTO)
  foreach(config RELEASE RELWITHDEBINFO MINSIZEREL)
    set(CMAKE_INTERPROCEDURAL_OPTIMIZATION_${config} ON)
  endforeach()
  # What the link-time compiler finds across files (a class defined twice otherwise, a
  # declaration that does not match its definition) fails the build as in the compiler.
  add_link_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-Werror=odr;-Werror=lto-type-mismatch>")
  # g++ draws a random number for each compilation and names the sections of its intermediate
  # code after it; the link-time partitions, and with them the code, follow those names. A
  # fixed seed per object (its path in the build folder) makes a fresh compilation give the
  # same executables as the one before it and as ccache's copies.
  foreach(lang C CXX)
    string(REPLACE "<FLAGS>" "<FLAGS> -frandom-seed=<OBJECT>"
           CMAKE_${lang}_COMPILE_OBJECT "${CMAKE_${lang}_COMPILE_OBJECT}")
  endforeach()
endif()

# oska_warnings(<target>): warnings as errors for our own code (never for generated code).
function(oska_warnings target)
  target_compile_options(${target} PRIVATE ${OSKA_WARNINGS})
endfunction()

# oska_library(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# One static library per component folder; the folder's include/ directory is public.
function(oska_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  oska_warnings(${name})
endfunction()

# oska_executable(<name> SOURCES ... [DEPS ...])
# Every executable links the log back end the facade asks for (MakeLoggingBackEnd).
function(oska_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} oska_platform_aralog_backend)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)  # PIE (OskaHardening)
  oska_warnings(${name})
endfunction()

# oska_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds])
# A GoogleTest executable whose cases are registered with CTest one by one. It logs through
# the test back end (oska_test/TestLogBackEnd.h), so unit tests link no platform library.
# Label "unit" for one component with fakes, "integration" for real processes,
# brokers, stores or services; "threads" in addition where the code under test runs on
# more than one thread: scripts/sanitize builds those (target oska_thread_tests) and runs
# them under ThreadSanitizer.
function(oska_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} oska_test_log_backend
    GTest::gmock GTest::gtest_main Threads::Threads)
  oska_warnings(${name})
  # The shared precompiled header (tests/support) fits only sources compiled with the same
  # definitions: Poco's (large-file and thread-safe glibc, no-ops on the targets we build
  # for) are given to every test, whether it uses Poco or not.
  target_compile_definitions(${name} PRIVATE ${OSKA_TEST_PCH_DEFINITIONS})
  target_precompile_headers(${name} REUSE_FROM oska_test_pch)
  if("threads" IN_LIST ARG_LABELS)
    if(NOT TARGET oska_thread_tests)
      add_custom_target(oska_thread_tests)
    endif()
    add_dependencies(oska_thread_tests ${name})
  endif()
  gtest_discover_tests(${name}
    PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
  # The labels come from a file of our own that CTest reads after the discovered cases:
  # gtest_discover_tests passes PROPERTIES on word by word, so a second label was read as
  # a property name, and it and the time-out after it were lost.
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_file}
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()
