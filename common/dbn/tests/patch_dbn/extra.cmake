include("${PROJECT_SOURCE_DIR}/common/dbn/tests/PatchMetaSources.cmake")
dbn_normal_test_patch_meta(dbn_normal_patch_dbn_tests)
target_link_libraries(dbn_normal_patch_dbn_tests PRIVATE PkgConfig::LZ4)
