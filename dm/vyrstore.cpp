#include "dm/vyrstore.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
void vyrstore_dm_finished_startup(void) {}
void vyrstore_set_guest_clipboard(const char *, int) {}
void vyrstore_store_serial_port_info(int, void *, const char *) {}

// The configuration store does not exist on this host; the VNC password
// comes from the first line of the file GORF_VNC_PASSWORD_FILE names, so it
// never appears on a command line. A file that cannot be read stops the
// start rather than leave the server without the password it was meant to
// ask for.
void vyrstore_read_vncpasswd(int, char *password, int length)
{
    const char *path = getenv("GORF_VNC_PASSWORD_FILE");
    if (!path || !*path || length <= 0)
        return;
    FILE *f = fopen(path, "r");
    if (!f) {
        fprintf(stderr, "gorf: cannot read the VNC password file %s\n", path);
        exit(1);
    }
    if (!fgets(password, length, f))
        password[0] = '\0';
    fclose(f);
    password[strcspn(password, "\r\n")] = '\0';
}
