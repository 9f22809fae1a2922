# Shell helpers of the kernel lane's guest, for /init and for cases written in
# shell (guest/cases/*.sh, each defining case_NAME with '-' as '_').

# Loads a module and what it needs, once; extra arguments are its parameters.
need_module() {
  _name=$1; shift
  if ! modprobe "$_name" "$@"; then
    echo "lane: cannot load module $_name"
    return 1
  fi
}

# lane_result NAME PASS|FAIL [key=value]... [why="..."]: one case's result.
lane_result() {
  echo "LANE-RESULT $*" >&3
  echo "LANE-RESULT $*"
}

# What a case that ended badly may have left: attached boards, servers.
lane_cleanup() {
  for _status_file in /sys/devices/platform/vhci_hcd.0/status*; do
    [ -f "$_status_file" ] || continue
    tail -n +2 "$_status_file" | while read -r _hub _port _sta _rest; do
      [ "$_sta" = 006 ] && usbip detach -p "$((10#$_port))" >/dev/null 2>&1
    done
  done
  for _pid in $(pidof brenvo-board usbipd brenvo-gadget); do
    echo "lane: killing $_pid left behind by the case"
    kill -9 "$_pid"
  done
  return 0
}

# Runs every case in the table: "NAME RUNNER description", RUNNER being
# "driver" (lane_driver NAME) or "sh" (case_NAME from guest/cases/*.sh).
run_cases() {
  for _script in /lane/cases/*.sh; do
    [ -f "$_script" ] && . "$_script"
  done
  while read -r _case _runner _rest; do
    case "$_case" in ''|'#'*) continue ;; esac
    case ",${lane_only:-$_case}," in *",$_case,"*) ;; *) continue ;; esac
    echo "lane: case $_case ($_runner) at $(cut -d' ' -f1 /proc/uptime) s"
    case "$_runner" in
      driver) timeout 120 lane_driver "$_case" </dev/null >/tmp/case.out 2>&1 ;;
      sh) ( "case_$(echo "$_case" | tr - _)" ) </dev/null >/tmp/case.out 2>&1 ;;
      *) echo "LANE-RESULT $_case FAIL why=\"unknown runner $_runner\"" >/tmp/case.out ;;
    esac
    _status=$?
    cat /tmp/case.out
    lane_cleanup
    if grep -q "^LANE-RESULT $_case " /tmp/case.out; then
      grep "^LANE-RESULT $_case " /tmp/case.out >&3
    else
      echo "LANE-RESULT $_case FAIL why=\"no result line (exit status $_status)\"" >&3
    fi
  done < "$1"
}
