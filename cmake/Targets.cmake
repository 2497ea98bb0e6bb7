# Helpers that keep the per-folder CMake files short. A library is made of
# every .cpp in its folders except tests (*_test.cpp) and fuzz targets
# (*_fuzz.cpp); its tests are every *_test.cpp in the same folders, linked
# into one GoogleTest program registered with CTest, whose main (nx_test_support,
# tests/support) restores the process state around each test.

# Every GoogleTest program; `cmake --build <dir> --target test_programs`
# builds them and what they run, and nothing else.
if(NX_BUILD_TESTS AND NOT TARGET test_programs)
  add_custom_target(test_programs)
endif()

# nx_test_program(TARGET): registers a GoogleTest program with test_programs.
# CTest starts each program once per test, so it is linked as a fixed-address
# program: a sanitizer build's test process then starts without relocating the
# instrumentation's tables first (a third of each start's processor time).
function(nx_test_program target)
  target_link_options(${target} PRIVATE -no-pie)
  add_dependencies(test_programs ${target})
endfunction()

function(nx_sources out)
  set(result)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.c)
    list(APPEND result ${found})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# nx_library(NAME DIRS dir... LIBS lib... [TEST_LIBS lib...] [TEST_TIMEOUT seconds])
# TEST_TIMEOUT bounds each test of the library's test program (120 s unless
# given), for programs whose tests run whole systems.
function(nx_library name)
  cmake_parse_arguments(ARG "" "TEST_TIMEOUT" "DIRS;LIBS;TEST_LIBS" ${ARGN})
  if(NOT ARG_TEST_TIMEOUT)
    set(ARG_TEST_TIMEOUT 120)
  endif()
  nx_sources(all ${ARG_DIRS})
  set(lib_src ${all})
  list(FILTER lib_src EXCLUDE REGEX "(_test|_fuzz)\\.cpp$")
  set(test_src ${all})
  list(FILTER test_src INCLUDE REGEX "_test\\.cpp$")
  add_library(${name} STATIC ${lib_src})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY NX_ALL_LIBRARIES ${name})
  if(NX_BUILD_TESTS AND test_src)
    add_executable(${name}_tests ${test_src})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_LIBS} nx_test_support)
    nx_test_program(${name}_tests)
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT ${ARG_TEST_TIMEOUT})
  endif()
endfunction()

# nx_fuzz_target(NAME SOURCE file LIBS lib... CORPUS dir)
# With the replay engine the target runs every file of its corpus once under
# the sanitizers; with libFuzzer it is a real fuzzer seeded by the corpus.
function(nx_fuzz_target name)
  cmake_parse_arguments(ARG "" "SOURCE;CORPUS" "LIBS" ${ARGN})
  if(NX_FUZZ_ENGINE STREQUAL "libfuzzer")
    add_executable(${name} ${ARG_SOURCE})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${ARG_SOURCE} ${PROJECT_SOURCE_DIR}/fuzz/ReplayMain.cpp)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  if(NX_BUILD_TESTS)
    if(NX_FUZZ_ENGINE STREQUAL "libfuzzer")
      add_test(NAME fuzz.${name} COMMAND ${name} -runs=0 ${ARG_CORPUS})
    else()
      add_test(NAME fuzz.${name} COMMAND ${name} ${ARG_CORPUS})
    endif()
  endif()
endfunction()

# nx_info_plist(TARGET FILE) compiles a deliverable's information property
# list into TARGET. FILE is a JSON object (CFBundleIdentifier,
# CFBundleShortVersionString, CFBundleVersion, GlobalSettingsDomain,
# GlobalSettingsDefaults, ...); "CFBundleName" is set to the target's name.
# nexalis::Platform reads it for the product version and
# nexalis::Settings::Global for its domain and defaults.
function(nx_info_plist target file)
  file(READ ${file} json)
  string(JSON json SET "${json}" CFBundleName "\"${target}\"")
  set(NX_INFO_PLIST_TEXT "${json}")
  set(NX_INFO_PLIST_TARGET ${target})
  file(RELATIVE_PATH NX_INFO_PLIST_FILE ${PROJECT_SOURCE_DIR} ${file})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_InfoPlist.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/InfoPlist.cpp.in ${out} @ONLY)
  target_sources(${target} PRIVATE ${out})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
endfunction()
