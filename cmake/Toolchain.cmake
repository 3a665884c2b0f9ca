# Compiler flags shared by every target of the project.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
endif()

# Coverage instrumentation of the whole project for the fuzz targets in tests/fuzz (sanitizer builds with
# clang). It guides their search and costs about a third of the sanitizer build's library compile; without
# it the targets still replay their corpus and search unguided (scripts/test.sh turns it off for its 1 s runs).
option(QORV_FUZZ_COVERAGE "Instrument the project for coverage-guided fuzzing (sanitizer builds)" ON)

if(QORV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND QORV_FUZZ_COVERAGE)
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
  add_link_options(-fsanitize=address,undefined)
endif()

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-Xclang -fno-pch-timestamp)
  add_link_options(-fuse-ld=lld)
endif()
# Programs record only the shared libraries they use: most tests never reach the image codec, and
# loading libvips and its dependencies costs about a quarter of a CPU-second per test process.
add_link_options(-Wl,--as-needed)

# Unity builds: a target compiles the sources of each folder in batches of QORV_UNITY_BATCH files (in
# path order), so the shared headers are parsed once per batch; batches never span folders, so adding a
# file only regroups its own folder. With ACROSS_FOLDERS the batches take the target's sources in path
# order whatever their folder, and QORV_UNITY_ID names a namespace unique to each source of a batch, for
# file-local names that clash with a neighbour's (`namespace QORV_UNITY_ID {`); a source with a line that
# matches the regular expression APART_IF keeps to its folder's batches. A source that cannot share a batch
# is listed with the SKIP_UNITY_BUILD_INCLUSION source property and compiles on its own.
option(QORV_UNITY_BUILD "Compile each target's sources in unity batches" ON)
set(QORV_UNITY_BATCH 16 CACHE STRING "Sources per unity batch")

function(qorv_unity target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "ACROSS_FOLDERS" "APART_IF" "")
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH sources count)
  if(NOT QORV_UNITY_BUILD OR count LESS 2)
    return()
  endif()
  get_target_property(target_dir ${target} SOURCE_DIR)
  list(SORT sources)
  foreach(src ${sources})
    get_filename_component(path ${src} ABSOLUTE BASE_DIR ${target_dir})
    get_source_file_property(skip ${path} SKIP_UNITY_BUILD_INCLUSION)
    if(skip)
      continue()
    endif()
    get_filename_component(folder ${path} DIRECTORY)
    file(RELATIVE_PATH folder ${target_dir} ${folder})
    string(MAKE_C_IDENTIFIER "d_${folder}" key)
    if(arg_ACROSS_FOLDERS)
      set(marker "")
      if(arg_APART_IF)
        file(STRINGS ${path} marker REGEX "${arg_APART_IF}" LIMIT_COUNT 1)
      endif()
      if(NOT marker)
        set(key all)
      endif()
    endif()
    if(NOT DEFINED n_${key})
      set(n_${key} 0)
    endif()
    math(EXPR batch "${n_${key}} / ${QORV_UNITY_BATCH}")
    math(EXPR n_${key} "${n_${key}} + 1")
    set_property(SOURCE ${path} PROPERTY UNITY_GROUP "${key}_${batch}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP
    UNITY_BUILD_UNIQUE_ID QORV_UNITY_ID)
endfunction()

# clang 19 warns of designated initialisers that leave fields out (part of -Wextra); clang 14 has no such
# warning and rejects the option's name.
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-Wmissing-designated-field-initializers QORV_HAS_MISSING_DESIGNATED_FIELD_INITIALIZERS)

# The optional ACROSS_FOLDERS and APART_IF go to qorv_unity.
function(qorv_target_defaults target)
  qorv_unity(${target} ${ARGN})
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(QORV_HAS_MISSING_DESIGNATED_FIELD_INITIALIZERS)
    # Designated initialisers that leave defaulted fields out are the intended style for option records.
    target_compile_options(${target} PRIVATE -Wno-missing-designated-field-initializers)
  endif()
endfunction()

# A group of targets sharing one precompiled header: the first target of the group (kept in the variable
# named by `group`) compiles `header`, the others reuse it.
function(qorv_group_pch target group header)
  if(NOT ${group})
    set(${group} ${target} PARENT_SCOPE)
    target_precompile_headers(${target} PRIVATE ${header})
  else()
    target_precompile_headers(${target} REUSE_FROM ${${group}})
  endif()
endfunction()

# Compiles the inline functions and template instances of `target`'s precompiled header once, into an object
# that every program linking `target` takes, instead of in every source that includes the header (clang's
# -fpch-codegen). Only for unoptimised code (the test code, the sanitizer builds): an optimised source could
# no longer inline those functions.
function(qorv_pch_codegen target)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir)
  set_source_files_properties(${dir}/cmake_pch.hxx.cxx PROPERTIES COMPILE_OPTIONS -fpch-codegen)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}}")
  # Outside the target's own folder: the object is built after the header, which the target builds.
  set(object ${CMAKE_CURRENT_BINARY_DIR}/${target}_pch_code.o)
  add_custom_command(OUTPUT ${object}
    COMMAND ${CMAKE_CXX_COMPILER} ${flags} "$<TARGET_PROPERTY:${target},COMPILE_OPTIONS>" -ffunction-sections
            -fdata-sections -c ${dir}/cmake_pch.hxx.pch
            -o ${object}
    DEPENDS ${dir}/cmake_pch.hxx.pch
    COMMENT "Compiling the code of ${target}'s precompiled header"
    COMMAND_EXPAND_LISTS VERBATIM)
  # Built with the rest, so that `cmake --install` finds it (cmake/Install.cmake adds it to an installed
  # archive).
  add_custom_target(${target}_pch_code ALL DEPENDS ${object})
  set_property(TARGET ${target} PROPERTY QORV_PCH_CODE_OBJECT ${object})
  # The object holds every inline function of the header, some of which call what no program links; only
  # those the program reaches are kept.
  target_link_libraries(${target} INTERFACE $<BUILD_INTERFACE:${object}>)
  target_link_options(${target} INTERFACE -Wl,--gc-sections)
endfunction()
