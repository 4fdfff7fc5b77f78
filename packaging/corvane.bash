# bash completion for corvane: options, output modes, files and devices, the doctor subcommand,
# and sender names as `corvane --list --json` hears them in one second.

# The names in corvane's JSON lines ({"name":"...",...}, one object a line), unescaped.
_corvane_sender_names() {
  local line name
  while IFS= read -r line; do
    [[ $line =~ ^\{\"name\":\"(([^\"\\]|\\.)*)\" ]] || continue
    name=${BASH_REMATCH[1]}
    # JSON escapes that a name can carry; \uXXXX is left as written.
    name=${name//\\\"/\"}
    name=${name//\\\//\/}
    name=${name//\\\\/\\}
    printf '%s\n' "$name"
  done < <("${1:-corvane}" --list --json --discover-timeout 1s 2>/dev/null)
}

_corvane() {
  local cur prev words cword
  _init_completion -s 2>/dev/null || {
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  }
  local opts="--mode --output --fullscreen --audio --no-audio --connect --sender --list --json
    --config --discover-timeout --stats --webcam-size --no-window --mic --decode-threads --allow
    --record --record-split --av-offset --low-latency --version --help"
  local doctor_opts="--json --timeout --mode --output --audio --no-window --config --root --help"
  local sub=""
  [[ $cword -gt 1 && ${words[1]} == doctor ]] && sub=doctor

  case $prev in
    --mode | -mode)
      mapfile -t COMPREPLY < <(compgen -W "display webcam both" -- "$cur")
      return
      ;;
    --output | -output)
      mapfile -t COMPREPLY < <(compgen -W "pipewire" -- "$cur"; compgen -G "/dev/video*" -- "${cur:-/dev/video}")
      [[ ${#COMPREPLY[@]} -gt 0 ]] || mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
    --config | -config | --stats | -stats | --record | -record)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
    --root | -root)
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return
      ;;
    --sender | -sender)
      local names=() n
      mapfile -t names < <(_corvane_sender_names "${words[0]}")
      COMPREPLY=()
      for n in "${names[@]}"; do
        [[ $n == "$cur"* ]] && COMPREPLY+=("$(printf '%q' "$n")")
      done
      return
      ;;
    --decode-threads | -decode-threads)
      mapfile -t COMPREPLY < <(compgen -W "1 2 3" -- "$cur")
      return
      ;;
    --av-offset | -av-offset)
      mapfile -t COMPREPLY < <(compgen -W "-40 0 40 100" -- "$cur")
      return
      ;;
    --webcam-size | -webcam-size)
      mapfile -t COMPREPLY < <(compgen -W "640x480 1280x720 1920x1080" -- "$cur")
      return
      ;;
    --connect | -connect | --allow | -allow | --discover-timeout | -discover-timeout | --timeout | -timeout | \
      --record-split | -record-split)
      return
      ;;
  esac

  if [[ $sub == doctor ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$doctor_opts" -- "$cur")
  elif [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$opts" -- "$cur")
  elif [[ $cword -eq 1 ]]; then
    mapfile -t COMPREPLY < <(compgen -W "doctor" -- "$cur")
  fi
}
complete -F _corvane corvane
