# Discovery: the announcement body, the discoverer's table, the real multicast listener and
# start-up resolution. The "system" tests move into network namespaces of their own and need
# root, so the sanitizer runs (label "unit" only) leave them out.
corvane_test(announce_test
  SOURCES ${PROJECT_SOURCE_DIR}/tests/protocol/announce_test.cpp
  LIBS corvane_protocol)
corvane_test(discover_table_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/discover_table_test.cpp
  LIBS corvane_receive)
corvane_test(discover_listen_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/discover_listen_test.cpp
  LIBS corvane_receive
  LABELS system)
# Built from the source file rather than corvane_cmd, so these tests need only discovery.
corvane_test(resolve_test
  SOURCES ${PROJECT_SOURCE_DIR}/tests/cmd/resolve_test.cpp ${PROJECT_SOURCE_DIR}/src/cmd/resolve.cpp
  LIBS corvane_receive
  LABELS system)
