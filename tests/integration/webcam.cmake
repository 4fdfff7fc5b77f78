# The virtual webcam, whole program, against the FUSE fake device (needs root and /dev/fuse).
corvane_script_test(webcam_sizes webcam_sizes.sh LABELS integration TIMEOUT 120)
corvane_script_test(webcam_headless webcam_headless.sh LABELS integration TIMEOUT 120)
corvane_script_test(webcam_hotplug webcam_hotplug.sh LABELS integration TIMEOUT 120)
corvane_script_test(webcam_pipewire webcam_pipewire.sh LABELS integration TIMEOUT 120)
