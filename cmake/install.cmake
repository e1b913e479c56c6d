# Installation: the two shared libraries, the headers a host compiles against, a CMake package
# (find_package(orbxam): orbxam::base to link, orbxam::module to load) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(orbbase orbxam PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})
set_target_properties(orbbase PROPERTIES EXPORT_NAME base)
# The module finds the base library beside itself once installed.
set_target_properties(orbxam PROPERTIES INSTALL_RPATH "$ORIGIN")

set(ORB_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/orbxam")
target_include_directories(orbbase INTERFACE $<INSTALL_INTERFACE:${ORB_INSTALL_INCLUDEDIR}>)

# The host contract, the module's exported types and every header they include, in the layout
# their include lines use ("host/xam.h", "base/error.h", ...).
set(ORB_PUBLIC_HEADERS
  base/api.h base/app_factory.h base/endian.h base/error.h base/log.h base/memory.h
  base/scope_guard.h base/thread_stop.h
  # What a host needs to implement the socket wait of its wait service.
  base/event.h base/socket.h
  # The fences of an enumerator's read turn (services/enumerator.h).
  base/platform/asymmetric_fence.h
  host/achievement_manager.h host/content_manager.h host/file_system.h host/input_system.h
  host/interface.h host/kernel.h host/logger.h host/package_services.h host/services.h
  host/settings.h host/ui_system.h host/xam.h
  module/api.h module/guest.h
  services/app_manager.h services/enumerator.h services/language.h
  users/achievement_manager.h users/user_profile.h
  content/placeholder_devices.h)
foreach(header IN LISTS ORB_PUBLIC_HEADERS)
  get_filename_component(subdir "${header}" DIRECTORY)
  install(FILES "${PROJECT_SOURCE_DIR}/src/${header}" DESTINATION "${ORB_INSTALL_INCLUDEDIR}/${subdir}")
endforeach()

# On Windows the DLLs go to bin (where programs find them) and the base library's import
# library to lib.
install(TARGETS orbbase EXPORT orbxam-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS orbxam
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(MINGW)
  # The compiler's runtime DLLs both libraries need, beside them.
  foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    if(EXISTS "${CMAKE_BINARY_DIR}/bin/${dll}")
      install(FILES "${CMAKE_BINARY_DIR}/bin/${dll}" DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
  endforeach()
endif()
install(EXPORT orbxam-targets NAMESPACE orbxam:: FILE orbxam-targets.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orbxam)

if(WIN32)
  set(ORB_MODULE_FILE "orbxam.dll")
  set(ORB_MODULE_DIR "${CMAKE_INSTALL_BINDIR}")
else()
  set(ORB_MODULE_FILE "liborbxam.so.${PROJECT_VERSION_MAJOR}")
  set(ORB_MODULE_DIR "${CMAKE_INSTALL_LIBDIR}")
endif()
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/orbxam-config.cmake.in"
  "${PROJECT_BINARY_DIR}/orbxam-config.cmake"
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orbxam
  PATH_VARS ORB_MODULE_DIR)
write_basic_package_version_file("${PROJECT_BINARY_DIR}/orbxam-config-version.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/orbxam-config.cmake" "${PROJECT_BINARY_DIR}/orbxam-config-version.cmake"
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orbxam)

# Relative to the file's own place, so the package works from whatever prefix it is installed to.
file(RELATIVE_PATH ORB_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file("${PROJECT_SOURCE_DIR}/cmake/orbxam.pc.in" "${PROJECT_BINARY_DIR}/orbxam.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/orbxam.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
