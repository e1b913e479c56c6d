# Installs the build to a fresh prefix, builds the out-of-tree host against it and runs the
# handshake. Arguments: BUILD_DIR, HOST_SOURCE, WORK, CXX, CXX_FLAGS; for the Windows cross
# build also TOOLCHAIN (the toolchain file the host is built with), EMULATOR (Wine) and
# WINDOWS_DEPS (the library prefix this build found, which spares the toolchain file from asking
# scripts/build-windows-deps.sh again: two seconds of package list lookups).
function(step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK}")
set(prefix "${WORK}/prefix")
step("cmake --install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
if(TOOLCHAIN)
  set(libraries bin/orbxam.dll bin/orbbase.dll lib/liborbbase.dll.a bin/libstdc++-6.dll)
else()
  set(libraries lib/liborbxam.so.0 lib/liborbbase.so.0)
endif()
foreach(file IN ITEMS ${libraries} lib/cmake/orbxam/orbxam-config.cmake
                      lib/pkgconfig/orbxam.pc include/orbxam/host/xam.h)
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "the install has no ${file}")
  endif()
endforeach()

set(host_options "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
set(run_host "${WORK}/host/minimal_host")
if(TOOLCHAIN)
  # The toolchain file searches only its own library prefix: the package is named directly.
  list(APPEND host_options "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}" "-Dorbxam_DIR=${prefix}/lib/cmake/orbxam")
  # The host finds orbbase.dll and the compiler's DLLs in the install's bin, through Wine's path.
  set(ENV{WINEPATH} "${prefix}/bin")
  if(WINDOWS_DEPS)
    set(ENV{ORB_WINDOWS_DEPS} "${WINDOWS_DEPS}")
  endif()
  set(run_host ${EMULATOR} "${WORK}/host/minimal_host.exe")
endif()
step("configuring the host" "${CMAKE_COMMAND}" -S "${HOST_SOURCE}" -B "${WORK}/host" -G Ninja ${host_options})
step("building the host" "${CMAKE_COMMAND}" --build "${WORK}/host")
step("running the host" ${run_host})
foreach(line IN ITEMS "offers orb::IModule 2" "offers orb::xam::IXAMExports 1" "module orbxam, build "
                      "requires orb::ISettingsRegistry 1" "requires orb::ILogger 2" "exports, the first __imp__")
  string(FIND "${step_output}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the host's output lacks '${line}':\n${step_output}")
  endif()
endforeach()

# The pkg-config file points into the prefix it was installed to.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} "${prefix}/lib/pkgconfig")
  step("pkg-config" "${PKG_CONFIG}" --variable=module orbxam)
  string(STRIP "${step_output}" module)
  if(NOT EXISTS "${module}")
    message(FATAL_ERROR "pkg-config names the module ${module}, which is not there")
  endif()
  step("pkg-config" "${PKG_CONFIG}" --cflags-only-I orbxam)
  string(REGEX REPLACE "^-I([^ \n]*).*" "\\1" include_dir "${step_output}")
  if(NOT EXISTS "${include_dir}/host/interface.h")
    message(FATAL_ERROR "pkg-config's include directory ${include_dir} has no host/interface.h")
  endif()
endif()
file(REMOVE_RECURSE "${WORK}")
