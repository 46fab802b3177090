// Grant tables: this core shares no guest pages through them.
#include "core/grant_table.h"

#include "core/bug.h"

namespace vyr {

int grant_table_create(domain *)
{
    WARN();
    return 0;
}

void grant_table_destroy(domain *)
{
    BUG();
}

}  // namespace vyr
