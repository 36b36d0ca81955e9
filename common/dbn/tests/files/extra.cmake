target_link_libraries(dbn_normal_files_tests PRIVATE ChipSpec PkgConfig::LZ4)
