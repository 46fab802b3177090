// What the device layer asks of the service manager.
#pragma once

namespace platform::user {

// Starts in this process the driver of every kernel-driver service that the
// database marks as running but that this process has not loaded: a service
// started by an earlier process is running on the host, and its devices must
// be there to open. Returns true when it loaded at least one.
bool load_running_drivers();

}  // namespace platform::user
