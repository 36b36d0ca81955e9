# The deliverables whose NEEDED lists the test reads.
add_dependencies(dbn_normal_linkage_tests DbnNormal KivoDbnApi KivoRuntime)
