# The library's private parts are not exported; the tests that call them
# directly compile them in.
target_sources(mox_api_files_tests PRIVATE
  "${PROJECT_SOURCE_DIR}/mox_api/src/lib/files/SafetensorsDtypeMap.cpp"
  "${PROJECT_SOURCE_DIR}/mox_api/src/lib/files/MappingArena.cpp"
  "${PROJECT_SOURCE_DIR}/mox_api/src/lib/files/SafetensorsEntry.cpp"
  "${PROJECT_SOURCE_DIR}/mox_api/src/lib/files/SafetensorsHeaderCopy.cpp"
  "${PROJECT_SOURCE_DIR}/mox_api/src/lib/files/SafetensorsPlainHeader.cpp"
  "${PROJECT_SOURCE_DIR}/mox_api/src/lib/files/SafetensorsReader.cpp"
  "${PROJECT_SOURCE_DIR}/mox_api/src/lib/files/SessionSeam.cpp"
  "${PROJECT_SOURCE_DIR}/mox_api/src/lib/internal/JsonErrors.cpp"
  "${PROJECT_SOURCE_DIR}/mox_api/src/lib/internal/JsonSyntax.cpp"
  "${PROJECT_SOURCE_DIR}/mox_api/src/lib/internal/JsonView.cpp"
  "${PROJECT_SOURCE_DIR}/mox_api/src/lib/internal/MoxLog.cpp"
  "${PROJECT_SOURCE_DIR}/mox_api/src/lib/internal/PathText.cpp"
)
