// The console table: up to twelve consoles share the display surface, one
// of them active. Whether the active one is graphic is the surface's own
// graphic_mode flag, which the console created or selected last sets.
#include "dm/ui/console.h"

#include "dm/cutils.h"
#include "dm/display_state.h"

struct TextConsole {
    DisplayState *ds;
    int text;
};

namespace {

TextConsole *consoles[MAX_CONSOLES];
int nb_consoles;
TextConsole *active_console;

}  // namespace

TextConsole *new_console(DisplayState *ds, int text)
{
    if (nb_consoles >= MAX_CONSOLES)
        return nullptr;
    TextConsole *s = static_cast<TextConsole *>(gorf_mallocz(sizeof(TextConsole)));
    if (!s)
        return nullptr;
    if (!active_console || (!text && !active_console->ds->graphic_mode))
        active_console = s;
    s->ds = ds;
    s->text = text;
    ds->graphic_mode = text ? 0 : 1;
    if (text) {
        consoles[nb_consoles++] = s;
        return s;
    }
    // Graphic consoles come before the text consoles that end the table.
    int i = nb_consoles;
    for (; i > 0; i--) {
        if (!consoles[i - 1]->text)
            break;
        consoles[i] = consoles[i - 1];
    }
    consoles[i] = s;
    nb_consoles++;
    return s;
}

TextConsole *graphic_console_init(DisplayState *ds)
{
    return new_console(ds, 0);
}

void console_select(unsigned int index)
{
    if (index >= MAX_CONSOLES || !consoles[index])
        return;
    TextConsole *s = consoles[index];
    active_console = s;
    if (s->ds->graphic_mode && s->ds->hw_invalidate)
        s->ds->hw_invalidate(s->ds->hw_opaque);
}

int is_graphic_console(void)
{
    return active_console ? active_console->ds->graphic_mode : 0;
}

TextConsole *console_at(unsigned int index)
{
    return index < MAX_CONSOLES ? consoles[index] : nullptr;
}

int console_count(void)
{
    return nb_consoles;
}

TextConsole *console_active(void)
{
    return active_console;
}
