corvane_test(receiver_test SOURCES receiver_test.cpp LIBS corvane_receive)

# End to end against the real test sender.
corvane_test(receiver_send_test SOURCES receiver_send_test.cpp
  LIBS corvane_receive PkgConfig::TURBOJPEG)
target_compile_definitions(receiver_send_test PRIVATE CORVANE_SEND="$<TARGET_FILE:corvane-send>")
add_dependencies(receiver_send_test corvane-send)

# Needs root: each test makes a private network namespace.
corvane_test(receiver_netns_test SOURCES receiver_netns_test.cpp LIBS corvane_receive
  LABELS system)
target_compile_definitions(receiver_netns_test PRIVATE CORVANE_SEND="$<TARGET_FILE:corvane-send>")
add_dependencies(receiver_netns_test corvane-send)

# Racing a sender's addresses against one that drops every packet; needs root.
corvane_test(dial_netns_test SOURCES dial_netns_test.cpp LIBS corvane_receive LABELS system)
