# The simulated device's Thrust search on made-up trees: which folder it takes, which
# toolkit headers it guards, that a changed choice searches anew and a changed root
# re-points the links, and what a machine without Thrust is told.
#   cmake -DMODULE=<cmake/vexo_thrust.cmake> -DSCRATCH=<folder> -P thrust_search.cmake
cmake_minimum_required(VERSION 3.25)
include(${MODULE})
# Only the made-up trees may be found, whatever this machine has.
set(ENV{CUDA_PATH} "")
unset(CUDAToolkit_ROOT)
set(t ${SCRATCH})

# A search with nothing to find stops the configure, so it runs in a cmake of its own.
if(DEFINED SEARCH)
  vexo_find_thrust(${SEARCH})
  return()
endif()

file(REMOVE_RECURSE ${t})
foreach(f
    # a toolkit with CCCL: Thrust and companions in include/cccl, the runtime in include
    cccl/include/cccl/thrust/version.h cccl/include/cccl/cub/cub.cuh
    cccl/include/cccl/cuda/std/cstdint cccl/include/cccl/nv/target
    cccl/include/cuda_runtime_api.h cccl/include/cuda_fp16.h
    # an older toolkit: all in include
    old/include/thrust/version.h old/include/cuda_runtime_api.h
    # a distribution's Thrust and CUB beside the C library's headers
    usr/include/thrust/version.h usr/include/cub/cub.cuh usr/include/stdio.h
    # a distribution with its own toolkit in the same folder
    dist/include/thrust/version.h dist/include/cuda_runtime_api.h dist/include/stdio.h)
  file(WRITE ${t}/${f} "")
endforeach()
file(MAKE_DIRECTORY ${t}/none)
# The compiler's default folders, as a configure finds them.
set(CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES ${t}/usr/include ${t}/dist/include)

function(expect what got want)
  if(NOT got STREQUAL want)
    message(SEND_ERROR "${what}: got '${got}', want '${want}'")
  endif()
endfunction()

# prefixes searched | Thrust folder taken | toolkit headers guarded
set(cases
  "cccl:usr|cccl/include/cccl|cccl/include"
  "usr:cccl|usr/include|"
  "old:usr|old/include|old/include"
  "none:usr|usr/include|"
  "dist|dist/include|")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" c "${c}")
  list(GET c 0 prefixes)
  list(GET c 1 want_root)
  list(GET c 2 want_guard)
  string(REPLACE ":" ";" prefixes "${prefixes}")
  list(TRANSFORM prefixes PREPEND ${t}/)
  unset(VEXO_THRUST_ROOT CACHE)
  unset(VEXO_THRUST_ROOT)
  vexo_find_thrust(${prefixes})
  expect("Thrust found below ${prefixes}" "${VEXO_THRUST_ROOT}" "${t}/${want_root}")
  vexo_toolkit_include(guard ${VEXO_THRUST_ROOT})
  if(want_guard)
    set(want_guard ${t}/${want_guard})
  endif()
  expect("toolkit headers guarded for ${VEXO_THRUST_ROOT}" "${guard}" "${want_guard}")
endforeach()

# An installed toolkit is guarded also when the distribution's Thrust is taken: the compiler
# reaches its headers through /usr/local/include all the same. A prefix without a toolkit,
# or one seen twice, adds nothing; a toolkit in a default folder is never guarded.
vexo_toolkit_include(guard ${t}/usr/include ${t}/none ${t}/cccl ${t}/cccl/ ${t}/dist)
expect("toolkit headers guarded for the distribution's Thrust" "${guard}" "${t}/cccl/include")
vexo_toolkit_include(guard ${t}/cccl/include/cccl ${t}/cccl ${t}/old)
expect("toolkit headers guarded for two toolkits" "${guard}" "${t}/cccl/include;${t}/old/include")

# Choosing the distribution's Thrust in a tree that found the toolkit's searches anew,
# and so does going back; the same prefixes again keep what was found (or set by hand).
unset(VEXO_THRUST_ROOT CACHE)
unset(VEXO_THRUST_ROOT)
vexo_find_thrust(${t}/cccl ${t}/usr)
vexo_find_thrust(${t}/usr)
expect("Thrust after choosing the distribution's" "${VEXO_THRUST_ROOT}" "${t}/usr/include")
vexo_find_thrust(${t}/cccl ${t}/usr)
expect("Thrust after going back to the toolkit's" "${VEXO_THRUST_ROOT}" "${t}/cccl/include/cccl")
set(VEXO_THRUST_ROOT ${t}/old/include CACHE PATH "" FORCE)
unset(VEXO_THRUST_ROOT)
vexo_find_thrust(${t}/cccl ${t}/usr)
expect("Thrust set by hand" "${VEXO_THRUST_ROOT}" "${t}/old/include")

# What the prefixes are: the toolkits' before the distribution's, only the distribution's
# when chosen.
set(ENV{CUDA_PATH} ${t}/cccl)
set(VEXO_DISTRO_THRUST OFF)
vexo_thrust_prefixes(prefixes)
list(GET prefixes 0 first)
list(GET prefixes -1 last)
expect("first prefix" "${first}" "${t}/cccl")
expect("last prefix" "${last}" "/usr")
set(VEXO_DISTRO_THRUST ON)
vexo_thrust_prefixes(prefixes)
expect("prefixes for the distribution's Thrust" "${prefixes}" "/usr")
set(ENV{CUDA_PATH} "")

# A root named by hand, the way a user writes it, is still recognised as a default folder.
vexo_toolkit_include(guard ${t}/dist/include/)
expect("toolkit headers guarded for ${t}/dist/include/" "${guard}" "")

# From the toolkit's Thrust to the distribution's in one build tree: the links follow, and
# the toolkit's cuda/ and nv/, which the distribution lacks, are gone.
set(links ${t}/build/thrust_include)
vexo_link_thrust(${links} ${t}/cccl/include/cccl)
vexo_link_thrust(${links} ${t}/usr/include)
file(GLOB linked RELATIVE ${links} ${links}/*)
list(SORT linked)
expect("folders linked" "${linked}" "cub;thrust")
foreach(sub cub thrust)
  file(READ_SYMLINK ${links}/${sub} target)
  expect("link ${sub}" "${target}" "${t}/usr/include/${sub}")
endforeach()

# Nothing found: the configure stops and names both ways to get Thrust.
execute_process(
  COMMAND ${CMAKE_COMMAND} -DMODULE=${MODULE} -DSCRATCH=${t} -DSEARCH=${t}/none
          -P ${CMAKE_CURRENT_LIST_FILE}
  RESULT_VARIABLE status ERROR_VARIABLE err)
string(REGEX REPLACE "[ \t\r\n]+" " " err "${err}")
if(status EQUAL 0)
  message(SEND_ERROR "a search that found nothing let the configure go on")
endif()
foreach(hint "install the CUDA toolkit" "apt-get install libthrust-dev libcub-dev" "set VEXO_THRUST_ROOT")
  string(FIND "${err}" "${hint}" at)
  if(at LESS 0)
    message(SEND_ERROR "the message for no Thrust does not say \"${hint}\": ${err}")
  endif()
endforeach()
