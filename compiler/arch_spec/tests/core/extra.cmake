# The arch_info tool, which the core tests run as a program.
qv_add_executable(arch_spec_arch_info SOURCES "${d}/tool/ArchInfo.cpp" LIBS ChipSpec)
add_dependencies(arch_spec_core_tests arch_spec_arch_info)
