# Thrust for the simulated device, which runs it on its OpenMP backend. Only the header
# folders are taken from where it lies, never a toolkit's runtime headers.

# vexo_find_thrust(<prefix>...): sets the cache entry VEXO_THRUST_ROOT, the folder holding
# thrust/, looking below each prefix in turn (include/cccl in newer CUDA toolkits, include
# in older ones and in a distribution), or stops the configure saying what to install.
function(vexo_find_thrust)
  find_path(VEXO_THRUST_ROOT thrust/version.h
    HINTS ${CUDAToolkit_ROOT} ENV CUDA_PATH
    PATHS ${ARGN}
    PATH_SUFFIXES include/cccl include
    NO_DEFAULT_PATH)
  if(NOT VEXO_THRUST_ROOT)
    message(FATAL_ERROR "Thrust headers not found: install the CUDA toolkit (its include/cccl) "
      "or the distribution's Thrust (Debian: apt-get install libthrust-dev libcub-dev), "
      "or set VEXO_THRUST_ROOT to the folder that holds thrust/")
  endif()
endfunction()

# vexo_link_thrust(<dir> <root>): <dir> gets links to the header folders of <root> and none
# to those of a root it had before, so a changed VEXO_THRUST_ROOT takes effect in an
# existing build tree.
function(vexo_link_thrust dir root)
  file(MAKE_DIRECTORY ${dir})
  foreach(sub thrust cub cuda nv)
    file(REMOVE ${dir}/${sub})
    if(EXISTS ${root}/${sub})
      file(CREATE_LINK ${root}/${sub} ${dir}/${sub} SYMBOLIC)
    endif()
  endforeach()
endfunction()

# vexo_toolkit_include(<var> <root>): the toolkit's folder of runtime headers that comes
# with the Thrust in <root> (include above include/cccl, or <root> itself in older
# toolkits), or empty. Never a compiler's default folder: a distribution keeps the C
# library's headers there beside its Thrust (and its own toolkit's, if installed), and
# guarding that folder would shadow them all.
function(vexo_toolkit_include var root)
  set(defaults "")
  foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    file(REAL_PATH ${dir} dir)
    list(APPEND defaults ${dir})
  endforeach()
  get_filename_component(parent ${root} DIRECTORY)
  set(found "")
  foreach(dir ${parent} ${root})
    file(REAL_PATH ${dir} real)
    if(EXISTS ${dir}/cuda_runtime_api.h AND NOT real IN_LIST defaults)
      set(found ${dir})
      break()
    endif()
  endforeach()
  set(${var} "${found}" PARENT_SCOPE)
endfunction()
