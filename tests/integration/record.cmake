# Recording: the file against what was received (ffprobe, ffmpeg -c copy), kill -9 in the
# middle, and R, the REC marker and a full 1 MB tmpfs in a window under Xvfb.
corvane_script_test(record_stream record_stream.sh LABELS integration TIMEOUT 120)
corvane_script_test(record_kill record_kill.sh LABELS integration TIMEOUT 60)
corvane_script_test(record_window record_window.sh LABELS integration TIMEOUT 120)
