# The client, its message classes and the stub are private to libKivoRuntime
# (hidden there), so the tests compile them in from their object library. The
# library itself must then stay out of the process: a second copy of the
# schema registering itself would end it. --as-needed drops the library that
# every runtime test binary names but this one never calls.
target_link_libraries(runtime_qvml_tests PRIVATE kivo_qvml qvml_test_server QvBase)
target_link_options(runtime_qvml_tests PRIVATE "-Wl,--as-needed")
