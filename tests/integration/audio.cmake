# The audio sink against a real PulseAudio daemon.
corvane_script_test(audio_pulse audio_pulse.sh LABELS system TIMEOUT 180)
# The virtual microphone against a real PulseAudio daemon.
corvane_script_test(audio_microphone audio_microphone.sh LABELS system TIMEOUT 120)
