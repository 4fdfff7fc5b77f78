# bash completion for corvane-send, the test sender: its options, and the values of those that
# take one of a few.
_corvane_send() {
  local cur prev words cword
  _init_completion 2>/dev/null || {
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
  }
  local opts="--listen --port --size --fps --quality --subsamp --solid --jpeg-dir --no-video
    --audio-format --audio-rate --audio-channels --tone --audio-level --frames --duration --fault
    --stall-after --announce --announce-address --announce-if --announce-interval --announce-body
    --version --help"
  case $prev in
    --subsamp | -subsamp)
      mapfile -t COMPREPLY < <(compgen -W "420 422 444" -- "$cur")
      return
      ;;
    --fault | -fault)
      mapfile -t COMPREPLY < <(compgen -W "accept-close close-mid-packet bad-tag negative-size bad-jpeg" -- "$cur")
      return
      ;;
    --audio-format | -audio-format)
      mapfile -t COMPREPLY < <(compgen -W "0 1 2 3 4" -- "$cur")
      return
      ;;
    --size | -size)
      mapfile -t COMPREPLY < <(compgen -W "640x480 1280x720 1920x1080" -- "$cur")
      return
      ;;
    --jpeg-dir | -jpeg-dir)
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return
      ;;
    --listen | -listen | --port | -port | --fps | -fps | --quality | -quality | --solid | -solid | \
      --audio-rate | -audio-rate | --audio-channels | -audio-channels | --tone | -tone | \
      --audio-level | -audio-level | --frames | -frames | --duration | -duration | \
      --stall-after | -stall-after | --announce | -announce | --announce-address | \
      -announce-address | --announce-if | -announce-if | --announce-interval | \
      -announce-interval | --announce-body | -announce-body)
      return
      ;;
  esac
  [[ $cur == -* ]] && mapfile -t COMPREPLY < <(compgen -W "$opts" -- "$cur")
}
complete -F _corvane_send corvane-send
