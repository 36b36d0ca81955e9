# The patch-metadata lookup is internal to libDbnNormal: test binaries that
# locate register fields themselves compile its sources in.
function(dbn_normal_test_patch_meta target)
  target_sources(${target} PRIVATE
    "${PROJECT_SOURCE_DIR}/common/dbn/src/lib/patching/ComponentLayout.cpp"
    "${PROJECT_SOURCE_DIR}/common/dbn/src/lib/patching/FieldMetaTables.cpp"
    "${PROJECT_SOURCE_DIR}/common/dbn/src/lib/patching/BitfilePatchMeta.cpp")
endfunction()
