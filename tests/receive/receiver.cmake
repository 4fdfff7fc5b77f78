corvane_test(receiver_test SOURCES receiver_test.cpp LIBS corvane_receive)
