# Shared compile settings and the helper that adds one GoogleTest program.

add_library(ordanix_options INTERFACE)
target_compile_options(ordanix_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wno-unused-parameter>
  $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra -Wno-unused-parameter>)
if(ORDANIX_WERROR)
  target_compile_options(ordanix_options INTERFACE -Werror)
endif()
target_include_directories(ordanix_options INTERFACE ${PROJECT_SOURCE_DIR})
# Exported symbols give readable frame names in error reports.
target_link_options(ordanix_options INTERFACE -rdynamic)

if(ORDANIX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  # The reports name files and lines: the build type's debug information, or
  # line tables where it gives none.
  string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
  if(NOT "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}}" MATCHES "(^| )-g")
    add_compile_options(-g1)
  endif()
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
  # The options the tests run with (see ordanix_add_test).
  set(ORDANIX_SANITIZER_ENVIRONMENT
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
endif()

if(ORDANIX_TSAN)
  if(ORDANIX_SANITIZE)
    message(FATAL_ERROR "ORDANIX_TSAN and ORDANIX_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=thread)
  # The suppressions cover only the system's Qt, which is not built with it.
  set(ORDANIX_SANITIZER_ENVIRONMENT
    "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${PROJECT_SOURCE_DIR}/scripts/tsan-qt.supp")
endif()

set(ORDANIX_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# Test code (and test helper libraries) find the source and build folders,
# and through them the test images (testkit/Fixtures.h), here.
add_library(ordanix_test_paths INTERFACE)
target_compile_definitions(ordanix_test_paths INTERFACE
  ORDANIX_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ORDANIX_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}")

# ordanix_add_test(<name> SOURCES <files...> LIBS <targets...>)
# Builds one GoogleTest program and registers its cases with CTest. CTest gives
# every case its environment, so a plain `ctest` in the build folder runs them
# as scripts/test.sh does: the source and build folders, offscreen Qt, the
# sanitizer options, and a home of the program's own under testhome/, emptied
# before its cases run, so that programs running side by side share no
# preference or log files and the user's own are never touched.
function(ordanix_add_test name)
  if(NOT ORDANIX_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ordanix_options ordanix_test_paths ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # The real APFS images (testkit/CMakeLists.txt) are unpacked before any test runs.
  add_dependencies(${name} ordanix_test_fixtures)

  set(home ${CMAKE_BINARY_DIR}/testhome/${name})
  add_test(NAME ${name}.home COMMAND ${CMAKE_COMMAND} -DTEST_HOME=${home} -P ${ORDANIX_CMAKE_DIR}/TestHome.cmake)
  set_tests_properties(${name}.home PROPERTIES FIXTURES_SETUP ${name}.home)

  set(environment
    ORDANIX_SOURCE_DIR=${PROJECT_SOURCE_DIR}
    ORDANIX_BUILD_DIR=${CMAKE_BINARY_DIR}
    HOME=${home}
    XDG_DATA_HOME=${home}/data
    XDG_CONFIG_HOME=${home}/config
    XDG_DESKTOP_DIR=${home}/Desktop
    QT_QPA_PLATFORM=offscreen)
  list(APPEND environment ${ORDANIX_SANITIZER_ENVIRONMENT})

  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    TEST_LIST ${name}_TESTS
    # Listing the cases starts the program (Qt, sanitizers): on a busy
    # machine that takes far longer than CMake's 5 s default.
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 600)
  # gtest_discover_tests hands its PROPERTIES on as one flat list, so an
  # ENVIRONMENT of several variables would keep only the first. The
  # properties are set instead by a CTest script that runs after the
  # discovery, on the list of the cases it found.
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
  file(WRITE ${script}
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES\n"
    "    ENVIRONMENT [==[${environment}]==]\n"
    "    FIXTURES_REQUIRED ${name}.home)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# Compiling in batches (ORDANIX_BATCHES). A batch is a file of our own that
# includes up to eight of a target's C++ sources, so that the headers they
# share (Qt, GoogleTest) are read once for all of them: a cold sanitizer build
# takes about a third less time. The test command batches its sanitizer build
# only, so that every source is still compiled on its own in the other and a
# missing include cannot hide behind a neighbour. A batch names its sources by
# paths relative to itself, so that ccache finds it again from any clone.
option(ORDANIX_BATCHES "Compile each target's sources in batches of up to eight" OFF)

function(ordanix_batch_sources target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(batch_dir ${binary_dir}/batches)
  set(kept)
  set(batched)
  foreach(source IN LISTS sources)
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${dir}")
    # Sources with settings of their own, generated ones, ones from outside
    # the project and anything but C++ are compiled as they are.
    set(own FALSE)
    foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES GENERATED
                     SKIP_UNITY_BUILD_INCLUSION)
      get_source_file_property(value "${path}" TARGET_DIRECTORY ${target} ${property})
      if(value)
        set(own TRUE)
      endif()
    endforeach()
    string(FIND "${path}" "${PROJECT_SOURCE_DIR}/" at)
    if(source MATCHES "\\$<" OR NOT path MATCHES "\\.cpp$" OR own OR NOT at EQUAL 0)
      list(APPEND kept "${source}")
    else()
      list(APPEND batched "${path}")
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  set(files)
  foreach(start RANGE 0 ${count} 8)
    if(start EQUAL count)
      break()
    endif()
    list(SUBLIST batched ${start} 8 part)
    set(text "// Generated: compiles these sources as one.\n")
    foreach(path IN LISTS part)
      file(RELATIVE_PATH relative "${batch_dir}" "${path}")
      string(APPEND text "#include \"${relative}\"\n")
    endforeach()
    math(EXPR index "${start} / 8")
    set(file ${batch_dir}/${target}_${index}.cpp)
    file(CONFIGURE OUTPUT ${file} CONTENT "${text}")
    list(APPEND files ${file})
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${files})
  # GCC takes a batch's sources for headers, and warns of the test fixtures
  # each of them keeps in its own unnamed namespace.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endfunction()

# Batches every target defined in `dir` and the folders below it; called once
# for the whole project, after every target is defined.
function(ordanix_apply_batches dir)
  if(NOT ORDANIX_BATCHES)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      ordanix_batch_sources(${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    ordanix_apply_batches(${subdir})
  endforeach()
endfunction()

# The compile and link options of a libFuzzer build (clang only): the
# sanitizers, and -O2 -g when no build type is given (unoptimised, every
# inlined helper keeps coverage records of its own and a run goes at a
# fraction of the speed). `option` names the switch in the message.
function(ordanix_fuzz_checks out option)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "${option} needs clang (libFuzzer)")
  endif()
  set(checks -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
    list(APPEND checks -O2 -g)
  endif()
  set(${out} ${checks} PARENT_SCOPE)
endfunction()
