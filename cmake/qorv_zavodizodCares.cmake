# gRPC's own search for c-ares asks for a CMake package that the system may not ship, and says so when it is
# missing; c-ares found here first, quietly, spares that line. Included before gRPC is looked for, by the
# library's build and by its installed package.
if(NOT c-ares_FOUND AND NOT TARGET c-ares::cares)
  find_package(c-ares CONFIG QUIET)
  if(NOT c-ares_FOUND)
    find_path(_qorv_cares_include NAMES ares.h)
    find_library(_qorv_cares_library cares)
    if(_qorv_cares_include AND _qorv_cares_library)
      add_library(c-ares::cares UNKNOWN IMPORTED)
      set_target_properties(c-ares::cares PROPERTIES IMPORTED_LOCATION "${_qorv_cares_library}"
        INTERFACE_INCLUDE_DIRECTORIES "${_qorv_cares_include}")
      set(c-ares_FOUND TRUE)
    endif()
  endif()
endif()
