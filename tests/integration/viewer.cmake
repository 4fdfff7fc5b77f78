# The window and its settings menu, driven with xdotool under Xvfb.
corvane_script_test(viewer_menu viewer_menu.sh LABELS integration TIMEOUT 120)
corvane_script_test(viewer_fullscreen viewer_fullscreen.sh LABELS integration TIMEOUT 120)
corvane_script_test(viewer_display_lost viewer_display_lost.sh LABELS integration TIMEOUT 120)
# Weston nested in Xvfb, SDL on its Wayland driver; and no display at all.
corvane_script_test(viewer_wayland viewer_wayland.sh LABELS integration TIMEOUT 120)
corvane_script_test(viewer_no_display viewer_no_display.sh LABELS integration TIMEOUT 60)
corvane_script_test(viewer_status viewer_status.sh LABELS integration TIMEOUT 120)
