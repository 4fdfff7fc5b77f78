# corvane doctor and --list --json, each in network namespaces of its own.
corvane_script_test(doctor_webcam doctor_webcam.sh LABELS integration TIMEOUT 120)
corvane_script_test(doctor_discovery doctor_discovery.sh LABELS integration TIMEOUT 120)
corvane_script_test(discovery_list_json discovery_list_json.sh LABELS integration TIMEOUT 120)
# The doctor's sound check on PulseAudio and on pipewire-pulse.
corvane_script_test(doctor_sound doctor_sound.sh LABELS integration TIMEOUT 60
  SOUND_SERVERS pulse pipewire)
# The PipeWire camera's check on a private PipeWire.
corvane_script_test(doctor_pipewire doctor_pipewire.sh LABELS integration TIMEOUT 60)
