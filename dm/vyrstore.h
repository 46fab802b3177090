// The configuration store's interface. This host has no store: every
// operation answers as an empty one would.
#pragma once

int vyrstore_find_device(const char *name);
int vyrstore_pv_driver_build_blacklisted(unsigned short product, unsigned int build);
int vyrstore_fd(void);
void vyrstore_do_eject(const char *device);
void vyrstore_set_device_locked(const char *device);
void vyrstore_check_new_media_present(int timeout);
void vyrstore_parse_domain_config(int domid);
void vyrstore_record_dm_state(const char *state);
void vyrstore_process_event(void *opaque);
void vyrstore_write_vncport(int port);
void vyrstore_read_vncpasswd(int domid, char *password, int length);
void vyrstore_dm_finished_startup(void);
void vyrstore_set_guest_clipboard(const char *text, int length);
void vyrstore_store_serial_port_info(int index, void *channel, const char *devname);
