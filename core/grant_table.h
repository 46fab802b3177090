// Grant tables are not supported: creation succeeds with nothing created,
// and destruction is never reached.
#pragma once

namespace vyr {

struct domain;

[[nodiscard]] int grant_table_create(domain *d);
void grant_table_destroy(domain *d);

}  // namespace vyr
