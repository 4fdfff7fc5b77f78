# Whole-program discovery runs; each script makes and deletes its own network namespace.
corvane_script_test(discovery_list discovery_list.sh LABELS integration TIMEOUT 120)
corvane_script_test(discovery_sender discovery_sender.sh LABELS integration TIMEOUT 120)
corvane_script_test(discovery_auto discovery_auto.sh LABELS integration TIMEOUT 120)
corvane_script_test(discovery_hostile discovery_hostile.sh LABELS integration TIMEOUT 120)
corvane_script_test(discovery_remembered discovery_remembered.sh LABELS integration TIMEOUT 120)
corvane_script_test(discovery_rules discovery_rules.sh LABELS integration TIMEOUT 120)
