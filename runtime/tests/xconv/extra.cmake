# The conversion library is tested directly, not through dlopen.
target_link_libraries(runtime_xconv_tests PRIVATE xconv)
