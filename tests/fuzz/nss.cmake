# What the NSS module reads in every program that looks up a user: the
# agent's cache file and its answers on the look-up socket.
orvexa_fuzz_target(nss_cache DEPS orvexa_nss_wire orvexa_logger orvexa_base)
