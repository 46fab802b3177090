// The monitor's expressions: 64-bit signed arithmetic over numbers in C
// notation, character constants and "$" register names.
#pragma once

#include <stdint.h>

// Parses an expression at *pp and advances it past the expression and the
// white space after it. On an error prints the message and returns -1.
int get_expr(int64_t *pval, const char **pp);
