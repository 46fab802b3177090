#include "dm/vyrstore.h"

int vyrstore_find_device(const char *)
{
    return -1;
}

int vyrstore_pv_driver_build_blacklisted(unsigned short, unsigned int)
{
    return 0;
}

int vyrstore_fd(void)
{
    return -1;
}

void vyrstore_do_eject(const char *) {}
void vyrstore_set_device_locked(const char *) {}
void vyrstore_check_new_media_present(int) {}
void vyrstore_parse_domain_config(int) {}
void vyrstore_record_dm_state(const char *) {}
void vyrstore_process_event(void *) {}
void vyrstore_write_vncport(int) {}
void vyrstore_read_vncpasswd(int, char *, int) {}
void vyrstore_dm_finished_startup(void) {}
void vyrstore_set_guest_clipboard(const char *, int) {}
void vyrstore_store_serial_port_info(int, void *, const char *) {}
