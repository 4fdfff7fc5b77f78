corvane_script_test(cmd_exit_status cmd_exit_status.sh LABELS integration TIMEOUT 120)
corvane_script_test(picture_stream picture_stream.sh LABELS integration TIMEOUT 120)
corvane_script_test(outputs_both outputs_both.sh LABELS integration TIMEOUT 120)
corvane_script_test(cmd_shutdown cmd_shutdown.sh LABELS integration TIMEOUT 120)
