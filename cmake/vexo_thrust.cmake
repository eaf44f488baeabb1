# Thrust for the simulated device, which runs it on its OpenMP backend. Only the header
# folders are taken from where it lies, never a toolkit's runtime headers.
#
# The one place that decides where Thrust is: the configure includes this file, and CI asks
# it in script mode, which prints the folder holding thrust/ or fails saying what to install:
#   cmake [-DVEXO_DISTRO_THRUST=ON] -P cmake/vexo_thrust.cmake

# vexo_toolkit_prefixes(<var>): where a CUDA toolkit may be installed, in the order it is
# preferred.
function(vexo_toolkit_prefixes var)
  set(${var} ${CUDAToolkit_ROOT} $ENV{CUDA_PATH} /usr/local/cuda PARENT_SCOPE)
endfunction()

# vexo_thrust_prefixes(<var>): the prefixes to look for Thrust below. The toolkit's first,
# the one nvcc builds against, then the distribution's; only the distribution's with
# VEXO_DISTRO_THRUST.
function(vexo_thrust_prefixes var)
  set(prefixes "")
  if(NOT VEXO_DISTRO_THRUST)
    vexo_toolkit_prefixes(prefixes)
  endif()
  set(${var} ${prefixes} /usr PARENT_SCOPE)
endfunction()

# vexo_find_thrust(<prefix>...): sets the cache entry VEXO_THRUST_ROOT, the folder holding
# thrust/, looking below each prefix in turn (include/cccl in newer CUDA toolkits, include
# in older ones and in a distribution), or stops the configure saying what to install.
# Other prefixes than the last search's (VEXO_DISTRO_THRUST turned on or off) search anew.
function(vexo_find_thrust)
  if(DEFINED VEXO_THRUST_SEARCHED AND NOT "${ARGN}" STREQUAL "${VEXO_THRUST_SEARCHED}")
    unset(VEXO_THRUST_ROOT CACHE)
    unset(VEXO_THRUST_ROOT PARENT_SCOPE)
    unset(VEXO_THRUST_ROOT)
  endif()
  set(VEXO_THRUST_SEARCHED "${ARGN}" CACHE INTERNAL "Prefixes VEXO_THRUST_ROOT was searched below")
  find_path(VEXO_THRUST_ROOT thrust/version.h
    PATHS ${ARGN}
    PATH_SUFFIXES include/cccl include
    NO_DEFAULT_PATH)
  if(NOT VEXO_THRUST_ROOT)
    message(FATAL_ERROR "Thrust headers not found below ${ARGN}: install the CUDA toolkit (its "
      "include/cccl) or the distribution's Thrust (Debian: apt-get install libthrust-dev libcub-dev), "
      "or set VEXO_THRUST_ROOT to the folder that holds thrust/")
  endif()
  set(VEXO_THRUST_ROOT ${VEXO_THRUST_ROOT} PARENT_SCOPE)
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

# vexo_toolkit_include(<var> <root> [<toolkit prefix>...]): the toolkits' folders of runtime
# headers: the one that comes with the Thrust in <root> (include above include/cccl, or
# <root> itself in older toolkits) and the include of each installed toolkit, which the
# compiler may reach whichever Thrust is taken (/usr/local/include links to it). Never a
# compiler's default folder: a distribution keeps the C library's headers there beside its
# Thrust (and its own toolkit's, if installed), and guarding that folder would shadow them all.
function(vexo_toolkit_include var root)
  set(defaults "")
  foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    file(REAL_PATH ${dir} dir)
    list(APPEND defaults ${dir})
  endforeach()
  get_filename_component(parent ${root} DIRECTORY)
  set(beside "")
  foreach(dir ${parent} ${root})
    if(EXISTS ${dir}/cuda_runtime_api.h)
      set(beside ${dir})
      break()
    endif()
  endforeach()
  set(candidates ${beside})
  foreach(prefix IN LISTS ARGN)
    list(APPEND candidates ${prefix}/include)
  endforeach()
  set(found "")
  set(seen "")
  foreach(dir IN LISTS candidates)
    if(NOT EXISTS ${dir}/cuda_runtime_api.h)
      continue()
    endif()
    file(REAL_PATH ${dir} real)
    if(NOT real IN_LIST defaults AND NOT real IN_LIST seen)
      list(APPEND found ${dir})
      list(APPEND seen ${real})
    endif()
  endforeach()
  set(${var} "${found}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  vexo_thrust_prefixes(prefixes)
  vexo_find_thrust(${prefixes})
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${VEXO_THRUST_ROOT}")
endif()
