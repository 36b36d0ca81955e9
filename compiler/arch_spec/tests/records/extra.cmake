# The generic record tests read the registry the record generator writes.
target_sources(arch_spec_records_tests PRIVATE "${QV_ARCH_RECORD_REGISTRY}")
