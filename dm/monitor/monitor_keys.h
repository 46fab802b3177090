// The monitor's "sendkey" command.
#pragma once

void do_send_key(const char *keys);
