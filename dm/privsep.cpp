#include "dm/privsep.h"

#include "dm/zalt_win.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

// The dump's name lies in a folder anyone may write to, so it is never
// opened: the state goes to a new file of its own (created exclusively, so
// no link planted under its name is followed, readable by this user alone),
// which replaces whatever stands at the name once it is complete.
static char vm_dump_path[64];
static char vm_dump_new[80];

FILE *privsep_open_vm_dump(void)
{
    snprintf(vm_dump_path, sizeof vm_dump_path, "/tmp/vyr.gorf-dm.%d", domid);
    struct stat st;
    if (lstat(vm_dump_path, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;  // the rename could not replace it
        return nullptr;
    }
    snprintf(vm_dump_new, sizeof vm_dump_new, "%s.XXXXXX", vm_dump_path);
    int fd = mkostemp(vm_dump_new, O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    FILE *stream = fdopen(fd, "wb");
    if (!stream) {
        close(fd);
        unlink(vm_dump_new);
    }
    return stream;
}

int privsep_finish_vm_dump(bool complete)
{
    if (complete && rename(vm_dump_new, vm_dump_path) == 0)
        return 0;
    unlink(vm_dump_new);
    return -1;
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
