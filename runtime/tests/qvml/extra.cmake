# The client tests talk to a scripted management service of our own.
target_link_libraries(runtime_qvml_tests PRIVATE qvml_test_server)
