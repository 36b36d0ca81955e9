include("${PROJECT_SOURCE_DIR}/common/dbn/tests/PatchMetaSources.cmake")
dbn_normal_test_patch_meta(dbn_normal_program_control_tests)
