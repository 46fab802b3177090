/*
 * Turns drive option strings into entries of the drive table. drive_add first collects the strings
 * in a fixed array; drive_init later takes one of them, refuses unknown names, reads the
 * parameters over their defaults, settles interface, bus and unit, and only then creates the block
 * device and opens its image. A bad string prints its reason and ends the process with status 1,
 * so callers get no error code. The order of calls matters, because a drive without a unit takes
 * the first place that earlier drives left free.
 */
#include "dm/drive_setup.h"

#include "dm/block/block.h"
#include "dm/cutils.h"
#include "dm/drive_table.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

DriveOption drives_opt[MAX_DRIVE_OPTIONS];
int nb_drives_opt;
int drive_snapshot;

namespace {

enum { MEDIA_DISK, MEDIA_CDROM };

// Since it never returns, the checks in drive_init need no error path: code after a failed test
// can rely on the value being valid.
[[noreturn]] __attribute__((format(printf, 1, 2))) void refuse(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vfprintf(stderr, fmt, args);
    va_end(args);
    exit(1);
}

// Why an image did not open, as its user can mend it: what the host says
// of the file itself, else the block layer's error.
const char *open_failure_cause(const char *file, int ret)
{
    // strncmp gives 0 on a match, so "file:a.img" is checked as "a.img" and a name without the
    // prefix is checked whole.
    const char *path = strncmp(file, "file:", 5) ? file : file + 5;
    struct stat st;
    if (stat(path, &st) < 0)
        return strerror(errno);
    if (S_ISDIR(st.st_mode))
        return strerror(EISDIR);
    if (access(path, R_OK) < 0)
        return strerror(errno);
    return ret < -1 && ret > -BDRV_ENOTSUP ? strerror(-ret) : "not an image this build can open";
}

// Must hold every name that drive_init reads: check_params runs first and refuses a name absent
// here before it could take effect.
const char *const known_params[] = {"bus",   "unit",  "if",       "index", "cyls",
                                    "heads", "secs",  "trans",    "media", "snapshot",
                                    "file",  "cache", "format"};

void check_params(const char *str)
{
    char name[128];
    const char *p = str;
    while (*p) {
        p = get_opt_name(name, sizeof name, p);
        if (*p != '=')
            break;
        ++p;
        bool known = false;
        for (const char *k : known_params)
            known = known || !strcmp(name, k);
        if (!known)
            refuse("gorf: unknown parameter '%s' in '%s'\n", name, str);
        // A null buffer of size 0 skips the value, leaving p on the comma before the next
        // parameter if there is one.
        p = get_opt_value(nullptr, 0, p);
        if (*p != ',')
            break;
        ++p;
    }
}

int number(const char *text)
{
    // Base 0 accepts prefixes, so "0x10" is 16 and "010" is 8; text without digits gives 0.
    return int(strtol(text, nullptr, 0));
}

void print_format(void *, const char *name)
{
    fprintf(stderr, " %s", name);
}

}  // namespace

int drive_add(const char *file, const char *fmt, ...)
{
    if (nb_drives_opt >= MAX_DRIVE_OPTIONS) {
        fprintf(stderr, "gorf: too many drives\n");
        exit(1);
    }
    DriveOption *d = &drives_opt[nb_drives_opt];
    // Only the pointer is kept, so the name must stay valid until drive_init has read it.
    d->file = file;
    va_list args;
    va_start(args, fmt);
    vsnprintf(d->opt, sizeof d->opt, fmt, args);
    va_end(args);
    return nb_drives_opt++;
}

void drive_init(const DriveOption *arg)
{
    const char *str = arg->opt;
    char buf[128];
    check_params(str);

    // Without "if" the drive is IDE, with two units to a bus. A max_devs of 0 marks an interface
    // whose units are not divided among buses.
    char devname[128] = "ide";
    BlockInterfaceType type = IF_IDE;
    int max_devs = 2;
    int bus_id = 0, unit_id = -1, index = -1;
    bool bus_given = false;  // "bus=0" names bus 0 as much as any other bus
    int cyls = 0, heads = 0, secs = 0, translation = 0;
    int media = MEDIA_DISK;
    int snapshot = drive_snapshot, cache = 1;
    BlockDriver *drv = nullptr;

    buf[0] = '\0';
    if (get_param_value(buf, sizeof buf, "bus", str)) {
        bus_id = number(buf);
        bus_given = true;
        if (bus_id < 0)
            refuse("gorf: '%s' invalid bus id\n", str);
    }
    if (get_param_value(buf, sizeof buf, "unit", str)) {
        unit_id = number(buf);
        if (unit_id < 0)
            refuse("gorf: '%s' invalid unit id\n", str);
    }
    if (get_param_value(buf, sizeof buf, "if", str)) {
        pstrcpy(devname, sizeof devname, buf);
        static const struct {
            const char *name;
            BlockInterfaceType type;
            int max_devs;
        } interfaces[] = {{"ide", IF_IDE, 2},      {"scsi", IF_SCSI, 7},
                          {"floppy", IF_FLOPPY, 0}, {"pflash", IF_PFLASH, 0},
                          {"mtd", IF_MTD, 0},       {"sd", IF_SD, 0}};
        bool found = false;
        for (const auto &i : interfaces) {
            if (!strcmp(buf, i.name)) {
                type = i.type;
                max_devs = i.max_devs;
                found = true;
            }
        }
        if (!found)
            refuse("gorf: '%s' unsupported bus type '%s'\n", str, buf);
    }
    if (get_param_value(buf, sizeof buf, "index", str)) {
        index = number(buf);
        if (index < 0)
            refuse("gorf: '%s' invalid index\n", str);
    }
    if (get_param_value(buf, sizeof buf, "cyls", str))
        cyls = number(buf);
    if (get_param_value(buf, sizeof buf, "heads", str))
        heads = number(buf);
    if (get_param_value(buf, sizeof buf, "secs", str))
        secs = number(buf);
    // One nonzero value makes all three compulsory: "cyls=100" alone fails at heads, which is
    // still 0.
    if (cyls || heads || secs) {
        if (cyls < 1 || cyls > 16383)
            refuse("gorf: '%s' invalid physical cyls number\n", str);
        if (heads < 1 || heads > 16)
            refuse("gorf: '%s' invalid physical heads number\n", str);
        if (secs < 1 || secs > 63)
            refuse("gorf: '%s' invalid physical secs number\n", str);
    }
    if (get_param_value(buf, sizeof buf, "trans", str)) {
        // cyls alone tells whether a geometry was given, as the block above has refused a partial
        // one.
        if (!cyls)
            refuse("gorf: '%s' trans must be used with cyls,heads and secs\n", str);
        if (!strcmp(buf, "none"))
            translation = 1;
        else if (!strcmp(buf, "lba"))
            translation = 2;
        else if (!strcmp(buf, "auto"))
            translation = 0;
        else
            refuse("gorf: '%s' invalid translation type\n", str);
    }
    if (get_param_value(buf, sizeof buf, "media", str)) {
        if (!strcmp(buf, "disk")) {
            media = MEDIA_DISK;
        } else if (!strcmp(buf, "cdrom")) {
            if (cyls || secs || heads)
                refuse("gorf: '%s' invalid physical CHS format\n", str);
            media = MEDIA_CDROM;
        } else {
            refuse("gorf: '%s' invalid media\n", str);
        }
    }
    if (get_param_value(buf, sizeof buf, "snapshot", str)) {
        if (!strcmp(buf, "on"))
            snapshot = 1;
        else if (!strcmp(buf, "off"))
            snapshot = 0;
        else
            refuse("gorf: '%s' invalid snapshot option\n", str);
    }
    if (get_param_value(buf, sizeof buf, "cache", str)) {
        if (!strcmp(buf, "off"))
            cache = 0;
        else if (!strcmp(buf, "on"))
            cache = 1;
        else
            refuse("gorf: invalid cache option\n");
    }
    if (get_param_value(buf, sizeof buf, "format", str)) {
        if (!strcmp(buf, "?")) {
            fprintf(stderr, "gorf: Supported formats:");
            bdrv_iterate_format(print_format, nullptr);
            fprintf(stderr, "\n");
            exit(1);
        }
        drv = bdrv_find_format(buf);
        if (!drv)
            refuse("gorf: '%s' invalid format\n", str);
    }
    char file[1024] = "";
    // A file passed to drive_add wins over "file" in the string.
    if (arg->file)
        pstrcpy(file, sizeof file, arg->file);
    else
        get_param_value(file, sizeof file, "file", str);

    if (index != -1) {
        if (bus_given || unit_id != -1)
            refuse("gorf: '%s' index cannot be used with bus and unit\n", str);
        // With max_devs 0 the index is the unit itself, which also keeps a zero divisor out of the
        // other branch. There, IDE index 3 gives unit 3 % 2 = 1 on bus 3 / 2 = 1, and SCSI index 9
        // gives unit 2 on bus 1.
        if (max_devs == 0) {
            unit_id = index;
            bus_id = 0;
        } else {
            unit_id = index % max_devs;
            bus_id = index / max_devs;
        }
    }
    // No unit was named: try places upward from the starting bus. With both units of IDE bus 0
    // taken, the unit reaches 2, wraps to 0 and the bus becomes 1. With max_devs 0 the unit just
    // counts up.
    if (unit_id == -1) {
        unit_id = 0;
        while (drive_get_index(type, bus_id, unit_id) != -1) {
            ++unit_id;
            if (max_devs && unit_id >= max_devs) {
                unit_id -= max_devs;
                ++bus_id;
            }
        }
    }
    // Only a unit named in the string can fail here, such as IDE unit 2; the index and search
    // paths stay below max_devs.
    if (max_devs && unit_id >= max_devs)
        refuse("gorf: '%s' unit %d too big (max is %d)\n", str, unit_id, max_devs - 1);
    // A taken place is skipped silently: the first drive stays, and the later one's file is not
    // opened.
    if (drive_get_index(type, bus_id, unit_id) != -1)
        return;
    // The table keeps one entry past its limit free, as drive_get_index's
    // callers read it.
    if (nb_drives >= MAX_DRIVES)
        refuse("gorf: too many drives\n");

    const char *mediastr = "";
    if (type == IF_IDE || type == IF_SCSI)
        mediastr = media == MEDIA_CDROM ? "-cd" : "-hd";
    if (max_devs)
        snprintf(buf, sizeof buf, "%s%i%s%i", devname, bus_id, mediastr, unit_id);
    else
        snprintf(buf, sizeof buf, "%s%s%i", devname, mediastr, unit_id);
    BlockDriverState *bdrv = bdrv_new(buf);
    if (!bdrv)
        refuse("gorf: could not create drive %s\n", buf);
    // Entered before the image opens; a failed open ends the process, so the entry need not be
    // withdrawn.
    drives_table[nb_drives] = {bdrv, type, bus_id, unit_id};
    ++nb_drives;

    if (type == IF_FLOPPY || type == IF_SD) {
        bdrv_set_type_hint(bdrv, BDRV_TYPE_FLOPPY);
    } else if (type == IF_IDE || type == IF_SCSI) {
        if (media == MEDIA_CDROM) {
            bdrv_set_type_hint(bdrv, BDRV_TYPE_CDROM);
        } else if (cyls) {
            bdrv_set_geometry_hint(bdrv, cyls, heads, secs);
            bdrv_set_translation_hint(bdrv, translation);
        }
    }
    // A drive without an image stays in the table, under its name, with nothing opened.
    if (!file[0])
        return;
    int flags = (snapshot ? BDRV_OPEN_TEMP_OVERLAY : 0) | (cache ? 0 : BDRV_OPEN_UNCACHED);
    int ret = bdrv_open2(bdrv, file, flags, drv);
    if (ret == -BDRV_EBUSY)
        fprintf(stderr, "gorf: %s is in use by another writer\n", file);
    if (ret < 0)
        refuse("gorf: could not open disk image %s: %s\n", file, open_failure_cause(file, ret));
}
