target_link_libraries(dbn_normal_files_tests PRIVATE ChipSpec PkgConfig::LZ4)
# The merge's regression inputs live in its fuzz corpus.
set_property(TEST dbn_normal_files_tests APPEND PROPERTY ENVIRONMENT "QV_FUZZ_CORPUS_DIR=${PROJECT_SOURCE_DIR}/fuzz/corpus")
