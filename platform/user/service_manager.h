// What the device layer asks of the service manager.
#pragma once

#include <stdint.h>

namespace platform::user {

// The device named `user_name` ("\\.\zalt") belongs to a driver that a
// service started by an earlier process runs on the host: when the calling
// process passes the device's security descriptor (recorded at the start),
// the driver is loaded here so that its device is there to open; otherwise
// status_access_denied, and nothing of the driver runs. A device that no
// running service published: status_object_name_not_found.
int32_t load_driver_of_device(const char *user_name);

}  // namespace platform::user
