# FLANN's C++ interface is header-only apart from LZ4, which its index
# serialisation pulls in. Its pkg-config file also drags in HDF5 and MPI, which
# we do not use, so find the pieces directly. Defines FLANN::flann.
find_path(FLANN_INCLUDE_DIR flann/flann.hpp)
find_library(FLANN_LZ4_LIBRARY NAMES lz4)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(FLANN REQUIRED_VARS FLANN_INCLUDE_DIR FLANN_LZ4_LIBRARY)
if(FLANN_FOUND AND NOT TARGET FLANN::flann)
  add_library(FLANN::flann INTERFACE IMPORTED)
  set_target_properties(FLANN::flann PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${FLANN_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${FLANN_LZ4_LIBRARY}")
endif()
