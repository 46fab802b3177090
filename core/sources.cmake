# Sources of core/ itself (the common part of the hypervisor core).
zalt_core_sources(
  string.cpp
)
