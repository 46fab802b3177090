#include "dm/privsep.h"

#include "dm/zalt_win.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>

FILE *privsep_open_vm_dump(void)
{
    char path[64];
    snprintf(path, sizeof path, "/tmp/vyr.gorf-dm.%d", domid);
    return fopen(path, "wb");
}

FILE *privsep_open_keymap(const char *name)
{
    // Only a plain name: no separator or dot can lead out of the folder.
    for (const char *p = name; *p; ++p) {
        if (!isalnum((unsigned char)*p) && *p != '-') {
            errno = EPERM;
            return nullptr;
        }
    }
    char path[1024];
    snprintf(path, sizeof path, "%s/keymaps/%s", ".", name);
    printf("keymap filename %s\n", path);
    return fopen(path, "r");
}

int privsep_open_ro(const char *path)
{
    return open(path, O_RDONLY | O_CLOEXEC);
}

void init_privxsh(void) {}
