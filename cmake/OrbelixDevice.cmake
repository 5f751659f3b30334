# Device-build plumbing shared by every folder.
#
# orbelix_device: interface target carrying the include root and the
# device-specific compile and link settings.
add_library(orbelix_device INTERFACE)
target_include_directories(orbelix_device INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(orbelix_device INTERFACE pybind11::headers Python::Module)
# Cast errors name the Python and C++ types ("Unable to cast Python instance of type ...").
target_compile_definitions(orbelix_device INTERFACE PYBIND11_DETAILED_ERROR_MESSAGES)

if(ORBELIX_DEVICE STREQUAL "host")
  target_compile_definitions(orbelix_device INTERFACE ORBELIX_DEVICE_HOST=1)
  target_link_libraries(orbelix_device INTERFACE cudahost)
  # GCC 12's SLP vectorizer folds a float round trip, (double)(float)x, back
  # to x when it pairs two such stores, so single-precision results stored as
  # doubles would keep their double value: keep it off.
  target_compile_options(orbelix_device INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-ffp-contract=off -fno-fast-math -fno-tree-slp-vectorize>)
else()
  target_compile_definitions(orbelix_device INTERFACE ORBELIX_DEVICE_CUDA=1)
  target_compile_options(orbelix_device INTERFACE
    $<$<COMPILE_LANGUAGE:CUDA>:--fmad=false --expt-relaxed-constexpr -Xcompiler=-ffp-contract=off>
    $<$<COMPILE_LANGUAGE:CXX>:-ffp-contract=off>)
  target_link_libraries(orbelix_device INTERFACE CUDA::cudart_static)
endif()

# orbelix_device_library(<name> [SOURCES files...] [GLOB])
# An object library of device units. With GLOB, every *.cu and *.cpp file of
# the calling folder is taken. In the host build, .cu files are compiled as
# C++. All object libraries end up in the one static library `orbelix_core`
# (see orbelix_finish_core), which the module, the tests and the benchmarks
# link, so units may refer to each other freely.
function(orbelix_device_library name)
  cmake_parse_arguments(A "GLOB" "" "SOURCES" ${ARGN})
  set(sources ${A_SOURCES})
  if(A_GLOB)
    file(GLOB globbed CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/*.cu ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(APPEND sources ${globbed})
  endif()
  if(NOT sources)
    return()
  endif()
  orbelix_mark_device_sources(${sources})
  add_library(${name} OBJECT ${sources})
  target_link_libraries(${name} PUBLIC orbelix_device)
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden CUDA_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  set_property(GLOBAL APPEND PROPERTY ORBELIX_OBJECT_LIBRARIES ${name})
endfunction()

# The static library of every device unit.
function(orbelix_finish_core)
  get_property(libs GLOBAL PROPERTY ORBELIX_OBJECT_LIBRARIES)
  set(objects)
  foreach(lib ${libs})
    list(APPEND objects $<TARGET_OBJECTS:${lib}>)
  endforeach()
  add_library(orbelix_core STATIC ${objects})
  set_target_properties(orbelix_core PROPERTIES LINKER_LANGUAGE CXX)
  target_link_libraries(orbelix_core PUBLIC orbelix_device)
  if(ORBELIX_DEVICE STREQUAL "cuda")
    set_target_properties(orbelix_core PROPERTIES CUDA_RESOLVE_DEVICE_SYMBOLS OFF)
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
