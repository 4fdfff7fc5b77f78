# The window and its settings menu, driven with xdotool under Xvfb.
corvane_script_test(viewer_menu viewer_menu.sh LABELS integration TIMEOUT 120)
corvane_script_test(viewer_fullscreen viewer_fullscreen.sh LABELS integration TIMEOUT 120)
corvane_script_test(viewer_display_lost viewer_display_lost.sh LABELS integration TIMEOUT 120)
