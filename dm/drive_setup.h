// The drives of the command line: option strings collected while parsing,
// turned into drive objects of the drive table once the block layer is up.
#pragma once

#define MAX_DRIVE_OPTIONS 32

struct DriveOption {
    const char *file;
    char opt[1024];
};

extern DriveOption drives_opt[MAX_DRIVE_OPTIONS];
extern int nb_drives_opt;
// Later drives open in snapshot mode (-snapshot).
extern int drive_snapshot;

// Appends an option string made from the format; its index.
int drive_add(const char *file, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Makes the drive of one option string; ends the process on a bad one.
void drive_init(const DriveOption *arg);
