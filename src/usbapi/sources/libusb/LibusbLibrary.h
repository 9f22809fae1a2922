#pragma once

// libusb-1.0, loaded when the usb source first looks at the buses (or
// brenvo-board's export mode starts), not when a program starts: a run on the
// virtual board or over USB/IP maps neither it nor the libudev it brings. Its
// calls go through this table, by their names.

#include <libusb.h>

#include <string>

namespace brenvo {

#define BRENVO_LIBUSB_FUNCTIONS(X)                                                                      \
    X(libusb_init) X(libusb_exit) X(libusb_strerror) X(libusb_has_capability)                          \
    X(libusb_get_device_list) X(libusb_free_device_list) X(libusb_ref_device) X(libusb_unref_device)   \
    X(libusb_get_bus_number) X(libusb_get_device_address) X(libusb_get_port_numbers)                   \
    X(libusb_get_device_descriptor) X(libusb_get_active_config_descriptor)                             \
    X(libusb_free_config_descriptor) X(libusb_open) X(libusb_close) X(libusb_get_device)               \
    X(libusb_get_configuration) X(libusb_set_auto_detach_kernel_driver) X(libusb_claim_interface)      \
    X(libusb_release_interface) X(libusb_bulk_transfer) X(libusb_interrupt_transfer)                   \
    X(libusb_get_string_descriptor_ascii) X(libusb_hotplug_register_callback)                          \
    X(libusb_hotplug_deregister_callback) X(libusb_handle_events_timeout_completed)                     \
    X(libusb_handle_events_completed) X(libusb_interrupt_event_handler) X(libusb_get_device_speed)     \
    X(libusb_alloc_transfer) X(libusb_free_transfer) X(libusb_submit_transfer)                         \
    X(libusb_cancel_transfer) X(libusb_set_interface_alt_setting) X(libusb_clear_halt)                 \
    X(libusb_get_pollfds) X(libusb_free_pollfds) X(libusb_set_pollfd_notifiers)

struct LibusbLibrary {
#define BRENVO_LIBUSB_MEMBER(name) decltype(&::name) name = nullptr;
    BRENVO_LIBUSB_FUNCTIONS(BRENVO_LIBUSB_MEMBER)
#undef BRENVO_LIBUSB_MEMBER
};

// Loaded on the first call and kept for the process; null, with the reason in
// `error`, when libusb is not installed or lacks a function.
const LibusbLibrary* loadLibusb(std::string& error);

// The table, for code that runs only once loadLibusb() has returned it (all
// that holds a context, a device or a handle).
const LibusbLibrary& libusb();

}  // namespace brenvo
