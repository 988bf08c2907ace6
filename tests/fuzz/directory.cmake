# What the directory server sends the agent over the websocket: the envelope,
# its log line, the route by channel and every channel's payload decoding.
orvexa_fuzz_target(directory_envelope DEPS orvexa_websocket orvexa_protocol orvexa_crypto orvexa_utils orvexa_base)
