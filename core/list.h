// Intrusive doubly linked lists with a head that is itself an entry.
#pragma once

#include <stddef.h>

namespace vyr {

// The links form a ring: an empty head points to itself both ways, so adding and removing need no
// null checks.
struct list_head {
    list_head *next, *prev;
};

// Takes the variable's name because the head must hold its own address; a zeroed head is not an
// empty list.
#define LIST_HEAD_INIT(name) { &(name), &(name) }

inline void INIT_LIST_HEAD(list_head *h)
{
    h->next = h;
    h->prev = h;
}

// prev and next must be neighbours; in an empty list both are the head.
inline void __list_add(list_head *entry, list_head *prev, list_head *next)
{
    next->prev = entry;
    entry->next = next;
    entry->prev = prev;
    prev->next = entry;
}

// Inserts after the head (stack order).
inline void list_add(list_head *entry, list_head *head)
{
    __list_add(entry, head, head->next);
}

// Inserts before the head (queue order).
inline void list_add_tail(list_head *entry, list_head *head)
{
    __list_add(entry, head->prev, head);
}

// The entry must be on a list. Its links end up null, so a second list_del would dereference null.
inline void list_del(list_head *entry)
{
    entry->next->prev = entry->prev;
    entry->prev->next = entry->next;
    entry->next = nullptr;
    entry->prev = nullptr;
}

// Leaves the entry linked to itself, so list_empty holds for it and deleting it again is harmless.
inline void list_del_init(list_head *entry)
{
    list_del(entry);
    INIT_LIST_HEAD(entry);
}

inline bool list_empty(const list_head *head)
{
    return head->next == head;
}

#define list_entry(ptr, type, member) \
    reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member))

// The list must not be empty, or the result is computed from the head itself.
#define list_first_entry(head, type, member) list_entry((head)->next, type, member)

#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)

// n is read ahead, so the body may remove pos, but not n.
#define list_for_each_safe(pos, n, head) \
    for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)

// When the loop runs out, pos is derived from the head and points to no real object.
#define list_for_each_entry(pos, head, member)                          \
    for (pos = list_entry((head)->next, __typeof__(*pos), member);      \
         &pos->member != (head);                                        \
         pos = list_entry(pos->member.next, __typeof__(*pos), member))

#define list_for_each_entry_safe(pos, n, head, member)                  \
    for (pos = list_entry((head)->next, __typeof__(*pos), member),      \
         n = list_entry(pos->member.next, __typeof__(*pos), member);    \
         &pos->member != (head);                                        \
         pos = n, n = list_entry(n->member.next, __typeof__(*n), member))

}  // namespace vyr
