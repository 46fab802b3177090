// The library's two message forms, both on standard error.
#pragma once

namespace zaltctllib {

// "prog: text: <the last system error's text>" (that text ends the line).
void Wwarn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// "prog: text: <the C runtime's text for errno>\n".
void warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zaltctllib
