# Sourced: gives the caller a display. Without one, starts Xvfb with openbox on a free display
# number and stops both when the caller exits.
if [ -z "${DISPLAY:-}" ]; then
  # Xvfb picks a free display number itself and writes it once it takes connections, so two
  # callers starting at the same moment never share one.
  display_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 100); do
    [ -s "$display_file" ] && break
    sleep 0.1
  done
  export DISPLAY=":$(tr -d '[:space:]' <"$display_file")"
  rm -f "$display_file"
  openbox >/dev/null 2>&1 &
  openbox_pid=$!
  trap 'kill $openbox_pid $xvfb_pid 2>/dev/null || true' EXIT
  for _ in $(seq 1 50); do
    wmctrl -m >/dev/null 2>&1 && break
    sleep 0.1
  done
fi
