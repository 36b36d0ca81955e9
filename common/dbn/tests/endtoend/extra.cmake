# The end-to-end test opens merged programs with the reader and starts the
# runtime on them, in mock mode and on the simulated device (opened at run
# time).
target_link_libraries(dbn_normal_endtoend_tests PRIVATE KivoDbnApi KivoRuntime ChipSpec dl)
add_dependencies(dbn_normal_endtoend_tests c_zunta_runtime xconv)
