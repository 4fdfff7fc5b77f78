#!/usr/bin/env bash
# The Debian package, made by cpack from the build directory the tests run from (nothing is
# compiled again): its control fields and runtime dependencies, that apt could install it, its
# files unpacked into a throw-away root, where `corvane --version` runs, the man page renders
# without warnings and names every option, the desktop entry is valid, the sample configuration
# loads, the bash completions offer options, modes and the senders heard in a namespace, and
# lintian (pedantic) finds no error and no warning.
source "$(dirname "$0")/lib.sh"
export XDG_CONFIG_HOME="$TEST_TMP/xdg"
build=$(dirname "$BIN_DIR")

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$TEST_TMP/pkg" >"$TEST_TMP/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$TEST_TMP/cpack.log")"
debs=("$TEST_TMP"/pkg/corvane_*_amd64.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no package: $(ls "$TEST_TMP/pkg")"
deb=${debs[0]}

# Errors and warnings only: information tags (an unneeded .comment section) may stay.
lintian --pedantic --tag-display-limit 0 "$deb" >"$TEST_TMP/lintian.log" 2>&1
grep -E '^[EW]: ' "$TEST_TMP/lintian.log" && fail "lintian: $(cat "$TEST_TMP/lintian.log")"
grep -q '^Copyright: .*corvane' "$SRC_DIR/packaging/copyright" &&
  grep -q '^License: Apache-2.0$' "$SRC_DIR/packaging/copyright" || fail "copyright file"
cmp -s "$SRC_DIR/LICENSE" /usr/share/common-licenses/Apache-2.0 || fail "LICENSE is not the Apache-2.0 text"

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libturbojpeg0 libsdl2-2.0-0 libpulse0 libc6 libstdc++6; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
[ "$(dpkg-deb -f "$deb" Package)" = corvane ] || fail "package name"
# apt resolves every dependency (a simulation: nothing is installed).
apt-get install -s -q "$deb" >"$TEST_TMP/apt.log" 2>&1 || fail "apt-get -s: $(cat "$TEST_TMP/apt.log")"

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$TEST_TMP/files"
for f in /usr/bin/corvane /usr/bin/corvane-send /usr/share/applications/corvane.desktop \
  /usr/share/icons/hicolor/scalable/apps/corvane.svg /usr/share/man/man1/corvane.1.gz \
  /usr/share/bash-completion/completions/corvane /usr/share/doc/corvane/examples/config.json \
  /usr/share/doc/corvane/copyright /usr/share/doc/corvane/changelog.gz \
  /usr/share/icons/hicolor/48x48/apps/corvane.png /usr/share/bash-completion/completions/corvane-send; do
  grep -qx -- "$f" "$TEST_TMP/files" || fail "package lacks $f"
done
if [ -f "$SRC_DIR/packaging/corvane-webcam.service" ]; then
  grep -qx /usr/lib/systemd/user/corvane-webcam.service "$TEST_TMP/files" ||
    fail "package lacks the user unit"
fi
! grep -E '_test$|_bench$|fakev4l2' "$TEST_TMP/files" || fail "package carries test programs"

root="$TEST_TMP/root"
dpkg -x "$deb" "$root"
want_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
version=$("$root/usr/bin/corvane" --version) || fail "--version: status $?"
[[ $version =~ ^corvane\ ${want_version//./\\.}([+-][0-9A-Za-z.+-]+)?$ ]] ||
  fail "--version printed '$version', want corvane $want_version"
"$root/usr/bin/corvane-send" --help >/dev/null 2>&1 || fail "corvane-send --help"
[[ $("$root/usr/bin/corvane-send" --version) =~ ^corvane-send\ ${want_version//./\\.} ]] ||
  fail "corvane-send --version: $("$root/usr/bin/corvane-send" --version)"
# A release build's version is the project's alone; a checkout's build adds its revision.
for release in ON OFF; do
  cmake -DSRC="$SRC_DIR" -DOUT="$TEST_TMP/version_$release.cpp" -DVERSION="$want_version" \
    -DRELEASE=$release -P "$SRC_DIR/cmake/version.cmake" || fail "version.cmake"
done
grep -q "return \"$want_version\";" "$TEST_TMP/version_ON.cpp" ||
  fail "release version: $(grep return "$TEST_TMP/version_ON.cpp")"
if [ -d "$SRC_DIR/.git" ] || [ -f "$SRC_DIR/.git" ]; then
  grep -q "return \"$want_version+g[0-9a-f]*\";" "$TEST_TMP/version_OFF.cpp" ||
    fail "checkout version: $(grep return "$TEST_TMP/version_OFF.cpp")"
fi
# The changelog names the version the package has.
[ "$(zcat "$root/usr/share/doc/corvane/changelog.gz" | sed -n '1s/^corvane (\([^)]*\)).*/\1/p')" = \
  "$(dpkg-deb -f "$deb" Version)" ] || fail "changelog version: $(zcat "$root/usr/share/doc/corvane/changelog.gz" | head -n1)"
[ "$(identify -format '%wx%h' "$root/usr/share/icons/hicolor/48x48/apps/corvane.png")" = 48x48 ] ||
  fail "the PNG icon is not 48x48"
"$root/usr/bin/corvane" -h >"$TEST_TMP/usage" || fail "corvane -h: status $?"

man_text=$(MANWIDTH=100 MAN_KEEP_FORMATTING= man --warnings=all -l -P cat \
  "$root/usr/share/man/man1/corvane.1.gz" 2>"$TEST_TMP/man.err") || fail "man: $(cat "$TEST_TMP/man.err")"
[ ! -s "$TEST_TMP/man.err" ] || fail "man page warnings: $(cat "$TEST_TMP/man.err")"
grep -q "corvane doctor" <<<"$man_text" || fail "man page has no doctor section"
# Every option of the usage listing is in the man page.
for opt in $(sed -n 's/^  --\([a-z-]*\).*/\1/p' "$TEST_TMP/usage"); do
  grep -q -- "--$opt" <<<"$man_text" || fail "man page lacks --$opt"
done
if grep -qx /usr/share/man/man1/corvane-send.1.gz "$TEST_TMP/files"; then
  man -l -P cat "$root/usr/share/man/man1/corvane-send.1.gz" 2>/dev/null | grep -q -- --announce ||
    fail "corvane-send.1 does not list its options"
fi

desktop-file-validate "$root/usr/share/applications/corvane.desktop" || fail "desktop entry"
unit="$root/usr/lib/systemd/user/corvane-webcam.service"
if [ -f "$unit" ]; then
  # The installed unit runs the installed program, and only with options it knows.
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  [[ $exec_start == "/usr/bin/corvane "* ]] || fail "unit runs '$exec_start'"
  for opt in $(grep -o -- '--[a-z-]*' <<<"$exec_start"); do
    grep -q -- "^  $opt\b" "$TEST_TMP/usage" || fail "unit passes $opt, which corvane lacks"
  done
fi

# The sample configuration is one corvane reads (--list loads it first and fails on a bad one).
make_netns
ip netns exec "$NETNS" "$root/usr/bin/corvane" --config "$root/usr/share/doc/corvane/examples/config.json" \
  --list --discover-timeout 1ms 2>"$TEST_TMP/sample.err" || fail "sample config: $(cat "$TEST_TMP/sample.err")"

# Completion, as bash runs it at a TAB: options, modes, and sender names heard in one second.
bg ip netns exec "$NETNS" "$BIN_DIR/corvane-send" --listen 127.0.0.1 --port 21001 \
  --announce "Studio Two" --announce-interval 100ms 2>"$TEST_TMP/send.log"
complete_words() {  # complete_words WORD...: the completions of the last word, one a line
  ip netns exec "$NETNS" env PATH="$root/usr/bin:$PATH" bash -c '
    [ -f /usr/share/bash-completion/bash_completion ] && source /usr/share/bash-completion/bash_completion
    source "$0"
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _corvane corvane "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"' "$root/usr/share/bash-completion/completions/corvane" "$@"
}
[ "$(complete_words corvane --mo)" = "--mode" ] || fail "completing --mo: $(complete_words corvane --mo)"
[ "$(complete_words corvane --mode "" | sort | tr '\n' ' ')" = "both display webcam " ] ||
  fail "completing --mode: $(complete_words corvane --mode "")"
[ "$(complete_words corvane doc)" = doctor ] || fail "completing doc"
[ "$(complete_words corvane --sender "")" = 'Studio\ Two' ] ||
  fail "completing --sender: '$(complete_words corvane --sender "")'"
send_words() {  # send_words WORD...: corvane-send's completions of the last word
  bash -c '
    [ -f /usr/share/bash-completion/bash_completion ] && source /usr/share/bash-completion/bash_completion
    source "$0"
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _corvane_send corvane-send "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"' "$root/usr/share/bash-completion/completions/corvane-send" "$@"
}
[ "$(send_words corvane-send --stall)" = "--stall-after" ] || fail "completing corvane-send --stall"
[ "$(send_words corvane-send --fault bad | sort | tr '\n' ' ')" = "bad-jpeg bad-tag " ] ||
  fail "completing --fault: $(send_words corvane-send --fault bad)"
# Every option of corvane-send's usage is offered.
for opt in $("$root/usr/bin/corvane-send" --help | grep -o -- '^  --[a-z-]*' | sort -u); do
  send_words corvane-send "$opt" | grep -qx -- "$opt" || fail "corvane-send completion lacks $opt"
done
echo ok
