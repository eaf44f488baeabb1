# What `cmake --install` lays out: the deliverables, the headers their callers compile
# against, the stand-ins the installed programs load at run time, and a CMake package.
# Everything is found relative to the installed file itself, so the tree can be moved.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VEXO_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/vexo)
set(VEXO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/vexo)

# Libraries find what they need beside themselves; the program one level up.
set(vexo_shared_libs vexo_tfops vexo_quant vexo_wcal vexo_qgpu vexo_qonnx vexo_rqx)
set_target_properties(${vexo_shared_libs} PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS ${vexo_shared_libs} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

# Stand-ins for outside libraries, installed under the names the real ones carry, so that
# the installed deliverables run here and the real libraries can take their place.
install(TARGETS rqa LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
if(TARGET vexo_cuda_sim)
  set_target_properties(vexo_cuda_sim PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS vexo_cuda_sim LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

# What the wrapper objects call but do not define, as archives: a linker takes from an
# archive only the members still needed and may meet it any number of times, so each
# wrapper target can bring its own (the bounds-checked C functions; for the thread object,
# the file object's tsDup2) and any set of them still links without a duplicate symbol.
add_library(vexo_cbounds_archive STATIC $<TARGET_OBJECTS:cbounds>)
set_target_properties(vexo_cbounds_archive PROPERTIES OUTPUT_NAME cbounds ARCHIVE_OUTPUT_DIRECTORY
  ${CMAKE_BINARY_DIR}/archives)
add_library(vexo_tosl_archive STATIC $<TARGET_OBJECTS:tosl_linux_thread> $<TARGET_OBJECTS:tosl_linux_file>
  $<TARGET_OBJECTS:tosl_linux_time>)
set_target_properties(vexo_tosl_archive PROPERTIES OUTPUT_NAME tosl_linux ARCHIVE_OUTPUT_DIRECTORY
  ${CMAKE_BINARY_DIR}/archives)
install(TARGETS vexo_cbounds_archive vexo_tosl_archive ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

set(xrl_rpath "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
if(VEXO_GRAPH_SDK_ROOT)
  list(APPEND xrl_rpath ${VEXO_GRAPH_SDK_ROOT}/lib64 ${VEXO_GRAPH_SDK_ROOT}/lib)
endif()
set_target_properties(vexo_xrl PROPERTIES INSTALL_RPATH "${xrl_rpath}")
install(TARGETS vexo_xrl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Headers of every exported interface. Internals stay behind: the device code's, which
# include the CUDA runtime or Thrust (in this build, the simulated device's; the GPU NUQ's
# k-means steps among them, whose one caller is the GPU NUQ calibration), and the cores the
# algorithms share (IFMR's, the scale repair, the checks, the report macros, the choice of
# instruction set, scratch and record-file helpers), which each say "Not installed". Nothing
# outside calls them; the consumer test refuses an installed header that says so or that
# includes the CUDA runtime or Thrust, and compiles every installed header on its own, so
# none may include one.
set(vexo_internal_headers vexo_cuda.h cuda_check.h element_launch.h cpu_parallel.h reduce_sum_cuda.h
    search_n_kernels.h search_n_v2_kernels.h bcp_cuda.h device_array.h nuq_kmeans_cuda.h
    ifmr_core.h scale_offset.h util.h vexo_report.h vexo_isa.h vexo_alloc.h record_io.h ulq_checks.h)
set(vexo_header_dirs common_cpp/quantize_lib/include record/include tf_functors/include
    standalone_functors/include device_runner/include)
foreach(dir IN LISTS vexo_header_dirs)
  if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${dir})
    continue()
  endif()
  set(excludes)
  foreach(h IN LISTS vexo_internal_headers)
    list(APPEND excludes PATTERN ${h} EXCLUDE)
  endforeach()
  install(DIRECTORY ${dir}/ DESTINATION ${VEXO_INSTALL_INCLUDEDIR}
          FILES_MATCHING PATTERN "*.h" ${excludes})
endforeach()

file(RELATIVE_PATH VEXO_CONFIG_UP /prefix/${VEXO_INSTALL_CMAKEDIR} /prefix)
configure_file(cmake/vexo-config.cmake.in ${CMAKE_BINARY_DIR}/vexo-config.cmake @ONLY)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/vexo-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/vexo-config.cmake ${CMAKE_BINARY_DIR}/vexo-config-version.cmake
        DESTINATION ${VEXO_INSTALL_CMAKEDIR})
