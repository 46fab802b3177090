// A crash-dump writer driven through two ports, built but not attached: the
// guest hands over its pages by frame number on port 0xEC and marks the dump
// complete on port 0xEB.
#pragma once

void setup_crashdump(const char *dump_dir, const char *dump_quota);
