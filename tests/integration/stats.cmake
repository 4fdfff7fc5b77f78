# The statistics overlay, --stats and screenshots, against the test sender under Xvfb.
corvane_script_test(stats_overlay stats_overlay.sh LABELS integration TIMEOUT 120)
corvane_script_test(stats_flood stats_flood.sh LABELS integration TIMEOUT 120)
