# Device-build plumbing and the layer targets.
#
# orbelix_device: interface target carrying the device-specific compile and
# link settings (no include directories, no Python).
add_library(orbelix_device INTERFACE)

if(ORBELIX_DEVICE STREQUAL "host")
  target_compile_definitions(orbelix_device INTERFACE ORBELIX_DEVICE_HOST=1)
  target_link_libraries(orbelix_device INTERFACE cudahost)
  # GCC 12's SLP vectorizer folds a float round trip, (double)(float)x, back
  # to x when it pairs two such stores, so single-precision results stored as
  # doubles would keep their double value: keep it off.
  # Loops start on a 64-byte line: a kernel's short inner loop that straddles
  # two lines runs up to a fifth slower, so without this the speed of
  # unchanged kernels would follow the size of unrelated code linked before
  # them.
  target_compile_options(orbelix_device INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-ffp-contract=off -fno-fast-math -fno-tree-slp-vectorize -falign-loops=64>)
else()
  target_compile_definitions(orbelix_device INTERFACE ORBELIX_DEVICE_CUDA=1)
  target_compile_options(orbelix_device INTERFACE
    $<$<COMPILE_LANGUAGE:CUDA>:--fmad=false --expt-relaxed-constexpr -Xcompiler=-ffp-contract=off>
    $<$<COMPILE_LANGUAGE:CXX>:-ffp-contract=off>)
  target_link_libraries(orbelix_device INTERFACE CUDA::cudart_static)
endif()

# Units that see Python: the binding layer and the module.
add_library(orbelix_python INTERFACE)
target_link_libraries(orbelix_python INTERFACE pybind11::headers Python::Module)
# Cast errors name the Python and C++ types ("Unable to cast Python instance of type ...").
target_compile_definitions(orbelix_python INTERFACE PYBIND11_DETAILED_ERROR_MESSAGES)

# orbelix_layer(<folder> [DEPENDS <layer targets>...] [PYTHON] [SOURCES files...])
#
# The library target orbelix_<folder> of one layer, built from every *.cu and
# *.cpp file below <folder> (or from SOURCES). Its units see exactly their
# own folder and the folders of the layers it DEPENDS on (transitively): the
# include directory of a layer is a view holding the one link
# <folder> -> <source>/<folder>, so `#include "<higher layer>/..."` does not
# resolve and fails the build. Only PYTHON layers see pybind11. A layer
# without sources is an INTERFACE target (header-only).
function(orbelix_layer folder)
  cmake_parse_arguments(A "PYTHON" "" "DEPENDS;SOURCES" ${ARGN})
  set(view ${CMAKE_BINARY_DIR}/layer_views/${folder})
  file(MAKE_DIRECTORY ${view})
  if(NOT EXISTS ${view}/${folder})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${view}/${folder} SYMBOLIC)
  endif()
  set(sources ${A_SOURCES})
  if(NOT sources)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS
      ${PROJECT_SOURCE_DIR}/${folder}/*.cu ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
  endif()
  set(target orbelix_${folder})
  if(sources)
    orbelix_mark_device_sources(${sources})
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${view})
    target_link_libraries(${target} PUBLIC orbelix_device ${A_DEPENDS})
    if(A_PYTHON)
      target_link_libraries(${target} PUBLIC orbelix_python)
    endif()
    set_target_properties(${target} PROPERTIES
      CXX_VISIBILITY_PRESET hidden CUDA_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    if(ORBELIX_DEVICE STREQUAL "cuda")
      set_target_properties(${target} PROPERTIES CUDA_RESOLVE_DEVICE_SYMBOLS OFF)
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${view})
    target_link_libraries(${target} INTERFACE orbelix_device ${A_DEPENDS})
  endif()
endfunction()

# In the host build, .cu files are plain C++ translation units.
function(orbelix_mark_device_sources)
  if(ORBELIX_DEVICE STREQUAL "host")
    foreach(src ${ARGN})
      if(src MATCHES "\\.cu$")
        set_source_files_properties(${src} PROPERTIES LANGUAGE CXX COMPILE_OPTIONS "-xc++")
      endif()
    endforeach()
  endif()
endfunction()
