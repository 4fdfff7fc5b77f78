corvane_script_test(cmd_exit_status cmd_exit_status.sh LABELS integration TIMEOUT 120)
