# The kernel's own view of the wire: dumpcap on usbmon0 records what the usb
# source does to a board attached through vhci-hcd, while the library writes
# its own capture of the same commands (BRENVO_CAPTURE). Both captures go out
# with the results as LANE-FILE lines, for the host to decode with the
# dissector (tests/kernel/capture-check).

# lane_file CASE NAME FILE: a file for the host, base64 on one line.
lane_file() {
  echo "LANE-FILE $1 $2 $(base64 -w 0 "$3")" >&3
}

case_usbmon_capture() {
  need_module usbmon || { lane_result usbmon-capture FAIL why="usbmon does not load"; return; }
  [ -c /dev/usbmon0 ] || { lane_result usbmon-capture FAIL why="no /dev/usbmon0"; return; }
  start_board
  # Capturing from before the attach, so that the kernel's own enumeration
  # (its GET_DESCRIPTOR requests) is in the capture, as Wireshark needs.
  dumpcap -q -P -i usbmon0 -w /tmp/kernel.pcap >/tmp/dumpcap.log 2>&1 &
  _dumpcap=$!
  for _ in $(seq 100); do
    [ -s /tmp/kernel.pcap ] && break
    sleep 0.1
  done
  attach_board
  BRENVO_CAPTURE=/tmp/ours-1.pcap brenvo-cli --boards usb add 2 3 >/tmp/add.out 2>&1
  _add=$?
  BRENVO_CAPTURE=/tmp/ours-2.pcap brenvo-cli --boards usb led green >/tmp/led.out 2>&1
  _led=$?
  # The last URBs a moment to reach the capture, then dumpcap ends its file.
  sleep 1
  kill -INT "$_dumpcap"
  wait "$_dumpcap"
  usbip detach -p 0 >/dev/null 2>&1
  kill "$_board" 2>/dev/null
  wait "$_board" 2>/dev/null
  cat /tmp/dumpcap.log /tmp/add.out /tmp/led.out
  if [ "$_add" -ne 0 ] || [ "$(cat /tmp/add.out)" != 5 ] || [ "$_led" -ne 0 ]; then
    lane_result usbmon-capture FAIL why="the commands failed: add $_add, led $_led"
    return
  fi
  for _file in kernel.pcap ours-1.pcap ours-2.pcap; do
    [ -s "/tmp/$_file" ] || { lane_result usbmon-capture FAIL why="no $_file"; return; }
    lane_file usbmon-capture "$_file" "/tmp/$_file"
  done
  lane_result usbmon-capture PASS kernel_bytes="$(wc -c </tmp/kernel.pcap)"
}
