# The five algorithm libraries are assembled from per-algorithm object libraries;
# each object library names the libraries it goes into.
set(VEXO_ALGORITHM_LIBRARIES tfops quant wcal qgpu qonnx)

# Compile options every product target shares (headers, OpenMP, device code).
add_library(vexo_core INTERFACE)
target_include_directories(vexo_core INTERFACE ${CMAKE_SOURCE_DIR}/common_cpp/quantize_lib/include)
target_link_libraries(vexo_core INTERFACE OpenMP::OpenMP_CXX)

# vexo_objects(<name> SOURCES <files...> INTO <libraries...> [LINK <targets...>])
# .cu files are CUDA C++: nvcc compiles them in the cuda preset, g++ everywhere else
# against the simulated device (target vexo_device).
function(vexo_objects name)
  cmake_parse_arguments(A "" "" "SOURCES;INTO;LINK" ${ARGN})
  add_library(${name} OBJECT ${A_SOURCES})
  target_link_libraries(${name} PUBLIC vexo_core ${A_LINK})
  set(has_device OFF)
  foreach(src IN LISTS A_SOURCES)
    if(src MATCHES "\\.cu$")
      set(has_device ON)
      if(NOT VEXO_CUDA)
        set_source_files_properties(${src} TARGET_DIRECTORY ${name} PROPERTIES LANGUAGE CXX)
      endif()
    endif()
  endforeach()
  if(has_device)
    target_link_libraries(${name} PUBLIC vexo_device)
  endif()
  # Reports name their source by its path below the product directory, without extension.
  foreach(src IN LISTS A_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    string(REGEX REPLACE "\\.[^./]*$" "" rel ${rel})
    set_property(SOURCE ${src} TARGET_DIRECTORY ${name} APPEND PROPERTY
      COMPILE_DEFINITIONS "VEXO_SOURCE_PATH=\"${rel}\"")
  endforeach()
  foreach(lib IN LISTS A_INTO)
    if(NOT lib IN_LIST VEXO_ALGORITHM_LIBRARIES)
      message(FATAL_ERROR "vexo_objects(${name}): unknown library ${lib}")
    endif()
    set_property(GLOBAL APPEND PROPERTY VEXO_OBJECTS_${lib} ${name})
  endforeach()
endfunction()

# vexo_isa_sources(<name> [AVX2 <files...>] [AVX512 <files...>]): sources of object library
# <name> that are compiled for one instruction set each (vexo_isa.h says how they are chosen
# at run time). Only the instruction sets change: no -march, no fused multiply-add contraction
# (-ffp-contract=off still holds), so every unit computes the same IEEE results.
function(vexo_isa_sources name)
  cmake_parse_arguments(A "" "" "AVX2;AVX512" ${ARGN})
  set(flags_AVX2 -mavx2 -mf16c)
  set(flags_AVX512 -mavx512f -mavx512bw -mavx512vl -mavx2 -mf16c)
  foreach(level AVX2 AVX512)
    foreach(src IN LISTS A_${level})
      set_property(SOURCE ${src} TARGET_DIRECTORY ${name} APPEND PROPERTY COMPILE_OPTIONS ${flags_${level}})
      set_property(SOURCE ${src} TARGET_DIRECTORY ${name} APPEND PROPERTY COMPILE_DEFINITIONS VEXO_ISA_UNIT)
    endforeach()
  endforeach()
endfunction()

function(vexo_assemble_libraries)
  foreach(lib IN LISTS VEXO_ALGORITHM_LIBRARIES)
    get_property(objs GLOBAL PROPERTY VEXO_OBJECTS_${lib})
    add_library(vexo_${lib} SHARED)
    target_link_libraries(vexo_${lib} PUBLIC vexo_core PRIVATE ${objs})
    # clang leaves the sanitizer runtime to the executable, so only plain builds can
    # insist that a library resolves every symbol itself.
    if(NOT VEXO_SANITIZER)
      target_link_options(vexo_${lib} PRIVATE -Wl,--no-undefined)
    endif()
  endforeach()
endfunction()

# vexo_test_suite(<label> [LINK <targets...>]): every *.cpp of the calling folder
# becomes one GoogleTest executable, its tests labelled <label>.
function(vexo_test_suite label)
  cmake_parse_arguments(A "" "" "LINK;ENVIRONMENT" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${label} ${srcs})
  target_include_directories(test_${label} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_link_libraries(test_${label} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main ${A_LINK})
  gtest_discover_tests(test_${label}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${label} ENVIRONMENT "${A_ENVIRONMENT}")
endfunction()
