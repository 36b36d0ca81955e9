// Linked into the fuzz targets that reach the merge's patching threads: a
// fatal patching failure then throws back to the merge (which reports its
// failure status) instead of ending the process, as a clean, specified end on
// bad input is not a finding (common/dbn/src/lib/patching/PatchReport.cpp).
extern "C" bool qv_dbn_fatal_failure_throws() { return true; }
