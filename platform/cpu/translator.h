// The fast path of guest execution: blocks of guest code translated into
// host code (the host speaks the guest's instruction set), cached per
// virtual CPU and run while the processor's state allows. What a block does
// not cover runs on the interpreter, one instruction at a time, which stays
// the one full definition of the processor.
//
// Code that changes never runs stale, whoever writes it. A block is kept
// by the host address of its guest bytes and their EIP, and its first
// instructions compare those bytes, all of them, with what is there each
// time it is entered: a write by another virtual CPU, by the device
// model's DMA or by the core reaches the same host memory and is seen at
// the next entry, which drops the block and translates the bytes anew; a
// remap gives another host address and so another block. The guest's own
// stores are seen the same way, and a translated store that reaches the
// rest of its own block ends the block after it. A block that was dropped
// sends whatever jumps into it on to the dispatcher.
#pragma once

#include "platform/cpu/guest_cpu.h"

namespace platform::cpu {

// Whether guest code runs translated: on, unless ZALT_TRANSLATOR=off in the
// environment, or the host refuses executable memory.
bool translator_on();
// Tests switch it per run.
void set_translator(bool on);

// Runs translated blocks from the guest's EIP while the state allows it,
// until about `budget` instructions are done (a block stops at most
// kTranslatorMaxBlock past it). Returns the instructions done; sets
// *interpret when the next one is the interpreter's (uncovered, or its
// memory operand is not in the TLB). The guest state is exact at return.
unsigned translator_run(guest_cpu &g, unsigned budget, bool *interpret);

constexpr unsigned kTranslatorMaxBlock = 32;

// The guest instructions a virtual CPU has run translated, and how often
// its buffer of translations started over full, for tests.
uint64_t translator_insns(unsigned cpu);
unsigned translator_restarts(unsigned cpu);
// The translated returns that the prediction of the last call's return
// site did not serve, which went on through the table, for tests.
unsigned translator_unpredicted_returns(unsigned cpu);

}  // namespace platform::cpu
