# Binding tests: stand-in device-runtime libraries that lack functions, each in
# its own directory, and a probe program that binds in a fresh process with a
# library search path the test chooses.
set(_variant_root "${PROJECT_BINARY_DIR}/runtime_device_variants")
foreach(_variant NO_COUNTERS NO_GATED MISSING_TWO)
  string(TOLOWER ${_variant} _dir)
  add_library(zunta_variant_${_dir} SHARED "${d}/variants/BindVariant.cpp")
  target_compile_definitions(zunta_variant_${_dir} PRIVATE ZUNTA_VARIANT_${_variant})
  set_target_properties(zunta_variant_${_dir} PROPERTIES
    OUTPUT_NAME c_zunta_runtime
    LIBRARY_OUTPUT_DIRECTORY "${_variant_root}/${_dir}")
  add_dependencies(runtime_device_tests zunta_variant_${_dir})
endforeach()

qv_add_executable(zunta_bind_probe SOURCES "${d}/probe/BindProbe.cpp" LIBS KivoRuntime)
# No run path of its own: the probe finds its libraries through the test's
# search path alone. Clang's AddressSanitizer opens libraries from the
# executable (its interceptor lives there), so a run path to the build's lib/
# would find the libraries a test leaves out.
set_target_properties(zunta_bind_probe PROPERTIES BUILD_RPATH "" INSTALL_RPATH "")

# The simulated device and the conversion library are opened at run time.
add_dependencies(runtime_device_tests zunta_bind_probe c_zunta_runtime xconv)
target_link_libraries(runtime_device_tests PRIVATE dl)
target_compile_definitions(runtime_device_tests PRIVATE
  QV_DEVICE_BUILD_DIR="${PROJECT_BINARY_DIR}"
  QV_DEVICE_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}"
  QV_DEVICE_VARIANT_DIR="${_variant_root}"
  QV_DEVICE_BIND_PROBE="$<TARGET_FILE:zunta_bind_probe>")
# The version tests compare against the version parser directly.
target_link_libraries(runtime_device_tests PRIVATE DbnDowngrade)
