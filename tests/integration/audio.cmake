# The audio sink against a real PulseAudio daemon.
corvane_script_test(audio_pulse audio_pulse.sh LABELS system TIMEOUT 180)
