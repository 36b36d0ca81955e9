# The generated group functions are compiled and run by the kernel compiler
# stand-in; its test hook forces compile failures.
target_link_libraries(dbn_normal_functions_tests PRIVATE BrelCompiler)
