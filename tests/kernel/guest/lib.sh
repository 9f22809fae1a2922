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

# Runs the driver cases queued in $_driver_cases in one lane_driver.
flush_driver_cases() {
  [ -n "$_driver_cases" ] || return 0
  _count=$(echo $_driver_cases | wc -w)
  timeout $((60 * _count)) lane_driver $_driver_cases </dev/null >/tmp/case.out 2>&1
  _status=$?
  cat /tmp/case.out
  # Not $_case: run_cases is still using it for the case that follows.
  for _driver_case in $_driver_cases; do
    if grep -q "^LANE-RESULT $_driver_case " /tmp/case.out; then
      grep "^LANE-RESULT $_driver_case " /tmp/case.out >&3
    else
      echo "LANE-RESULT $_driver_case FAIL why=\"no result line (lane_driver exit status $_status)\"" >&3
    fi
  done
  _driver_cases=
  lane_cleanup
}

# Runs every case in the table: "NAME RUNNER description", RUNNER being
# "driver" (a case of lane_driver) or "sh" (case_NAME from guest/cases/*.sh).
run_cases() {
  for _script in /lane/cases/*.sh; do
    [ -f "$_script" ] && . "$_script"
  done
  _driver_cases=
  while read -r _case _runner _rest; do
    case "$_case" in ''|'#'*) continue ;; esac
    case ",${lane_only:-$_case}," in *",$_case,"*) ;; *) continue ;; esac
    if [ "$_runner" = driver ]; then
      _driver_cases="$_driver_cases $_case"
      continue
    fi
    flush_driver_cases
    echo "lane: case $_case ($_runner) at $(cut -d' ' -f1 /proc/uptime) s"
    case "$_runner" in
      sh) ( "case_$(echo "$_case" | tr - _)" ) </dev/null >/tmp/case.out 2>&1 ;;
      *) echo "LANE-RESULT $_case FAIL why=\"unknown runner $_runner\"" >/tmp/case.out ;;
    esac
    _status=$?
    cat /tmp/case.out
    if grep -q "^LANE-RESULT $_case " /tmp/case.out; then
      grep "^LANE-RESULT $_case " /tmp/case.out >&3
    else
      echo "LANE-RESULT $_case FAIL why=\"no result line (exit status $_status)\"" >&3
    fi
    lane_cleanup
  done < "$1"
  flush_driver_cases
}

# bench/run's boot: one board exported by brenvo-board and attached through
# vhci-hcd, then brenvo-bench-kernel; its table goes out with the results.
# Then brenvo-gadget on dummy_hcd, exported in turn by brenvo-board --export
# usb and by usbipd, for brenvo-bench-kernel's export rows.

# wait_for_log FILE REGEX: until a line of FILE matches, for at most 10 s.
wait_for_log() {
  for _ in $(seq 100); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# start_board: brenvo-board on port 3240, its pid in $_board, once it listens.
start_board() {
  brenvo-board --port 3240 >/tmp/board.log 2>&1 &
  _board=$!
  wait_for_log /tmp/board.log '^listening on'
}

# attach_board: its board 1-1 attached through vhci-hcd and enumerated.
attach_board() {
  usbip attach -r 127.0.0.1 -b 1-1
  for _ in $(seq 150); do
    [ -n "$(cat /sys/bus/usb/devices/1-1/bConfigurationValue 2>/dev/null)" ] && break
    sleep 0.1
  done
  # Enumerated and with its node: a moment for udevd to pass the event on.
  sleep 1
}

# bench_result NAME STATUS: the case's result line for brenvo-bench-kernel's status.
bench_result() {
  if [ "$2" -eq 0 ]; then
    echo "LANE-RESULT $1 PASS" >&3
  elif [ "$2" -eq 1 ]; then
    echo "LANE-RESULT $1 FAIL why=\"measured, a target is not met (see its rows)\"" >&3
  else
    echo "LANE-RESULT $1 FAIL why=\"brenvo-bench-kernel exit status $2\"" >&3
  fi
}

# The gadget's bus id on dummy_hcd's host side, once the kernel enumerated it.
gadget_bus_id() {
  for _ in $(seq 150); do
    for _device in /sys/bus/usb/devices/*; do
      [ "$(cat "$_device/idVendor" 2>/dev/null):$(cat "$_device/idProduct" 2>/dev/null)" = 04d8:0011 ] || continue
      case "$(readlink -f "$_device")" in *dummy_hcd*) basename "$_device"; return 0 ;; esac
    done
    sleep 0.1
  done
  return 1
}

run_export_bench() {
  need_module dummy_hcd is_high_speed=0 || { bench_result kernel-export-exchange 1; return; }
  brenvo-gadget --serial BENCH-GADGET >/tmp/gadget.log 2>&1 &
  _gadget=$!
  _status=1
  if _bus=$(gadget_bus_id); then
    usbipd --ipv4 --tcp-port 3242 >/tmp/usbipd.log 2>&1 &
    brenvo-board --export usb --port 3243 >/tmp/export.log 2>&1 &
    _board=$!
    wait_for_log /tmp/export.log "^board $_bus: 04d8:0011 exported"
    for _ in $(seq 100); do
      usbip --tcp-port 3242 list -r 127.0.0.1 >/dev/null 2>&1 && break
      sleep 0.1
    done
    brenvo-bench-kernel --export-bus="$_bus" --export-port=3243 --usbipd-port=3242 ${lane_bench_args:-} \
      </dev/null >/tmp/bench.out 2>&1
    _status=$?
    cat /tmp/bench.out
    # Its rows only: the table's head went out with the first one.
    grep '^|' /tmp/bench.out | grep -v -e '^| figure ' -e '^|---' >&3
  else
    echo "lane: the kernel did not enumerate brenvo-gadget"
    cat /tmp/gadget.log
  fi
  kill "$_gadget" 2>/dev/null
  wait "$_gadget" 2>/dev/null
  bench_result kernel-export-exchange "$_status"
  lane_cleanup
}

run_bench() {
  start_board
  attach_board
  brenvo-bench-kernel ${lane_bench_args:-} </dev/null >/tmp/bench.out 2>&1
  _status=$?
  kill "$_board" 2>/dev/null
  wait "$_board" 2>/dev/null
  cat /tmp/bench.out
  grep '^|' /tmp/bench.out >&3
  bench_result kernel-exchange "$_status"
  lane_cleanup
  run_export_bench
}
