# brenvo-gadget's cases, each run by gadget_driver (tests/kernel/gadget_driver.cpp)
# on dummy_hcd at full speed.
for _gadget_case in $(gadget_driver --list); do
  eval "case_$(echo "$_gadget_case" | tr - _)() {
    need_module dummy_hcd is_high_speed=0 && timeout 120 gadget_driver $_gadget_case
  }"
done
