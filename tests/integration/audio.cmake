# The audio sink against a real PulseAudio daemon.
corvane_script_test(audio_pulse audio_pulse.sh LABELS system TIMEOUT 180)
# The virtual microphone against a real PulseAudio daemon and pipewire-pulse.
corvane_script_test(audio_microphone audio_microphone.sh LABELS system TIMEOUT 120
  SOUND_SERVERS pulse pipewire)
# The whole program with --mic (and the menu's switch) against both servers.
corvane_script_test(mic_program mic_program.sh LABELS system TIMEOUT 180
  SOUND_SERVERS pulse pipewire)
