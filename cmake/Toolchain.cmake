# Compiler flags shared by every target of the project.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
endif()

if(QORV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Coverage instrumentation for the fuzz targets in tests/fuzz.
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
# file only regroups its own folder. A source whose file-local names clash with a neighbour's is listed
# with the SKIP_UNITY_BUILD_INCLUSION source property and compiles on its own.
option(QORV_UNITY_BUILD "Compile each target's sources in unity batches" ON)
set(QORV_UNITY_BATCH 16 CACHE STRING "Sources per unity batch")

function(qorv_unity target)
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
    if(NOT DEFINED n_${key})
      set(n_${key} 0)
    endif()
    math(EXPR batch "${n_${key}} / ${QORV_UNITY_BATCH}")
    math(EXPR n_${key} "${n_${key}} + 1")
    set_property(SOURCE ${path} PROPERTY UNITY_GROUP "${key}_${batch}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

function(qorv_target_defaults target)
  qorv_unity(${target})
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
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
