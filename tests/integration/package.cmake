# The Debian package made from this build directory and unpacked into a throw-away root.
corvane_script_test(package package.sh LABELS integration TIMEOUT 180)
