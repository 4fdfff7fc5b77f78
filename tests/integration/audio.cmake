# The speakers against a real sound server, PulseAudio and PipeWire's pipewire-pulse.
corvane_script_test(audio_pulse audio_pulse.sh LABELS system TIMEOUT 180
  SOUND_SERVERS pulse pipewire)
# The virtual microphone against a real PulseAudio daemon and pipewire-pulse.
corvane_script_test(audio_microphone audio_microphone.sh LABELS system TIMEOUT 120
  SOUND_SERVERS pulse pipewire)
# The whole program with --mic (and the menu's switch) against both servers.
corvane_script_test(mic_program mic_program.sh LABELS system TIMEOUT 180
  SOUND_SERVERS pulse pipewire)
# The microphone across 20 starts under load, SIGTERMs as its source appears and a restart of
# the sound server, on both servers.
corvane_script_test(mic_lifecycle mic_lifecycle.sh LABELS system TIMEOUT 180
  SOUND_SERVERS pulse pipewire)
# The whole program with --audio: the tone on the sink's monitor, back after a server restart,
# and one line without a server; on both servers.
corvane_script_test(audio_program audio_program.sh LABELS system TIMEOUT 120
  SOUND_SERVERS pulse pipewire)
