# The sign-in socket: the frames and actions a client sends, the SRP-6a
# handshake as the agent reads it, and the AES-GCM records of an
# authenticated connection.
orvexa_fuzz_target(signin_frames DEPS orvexa_ipc_handler orvexa_ipc orvexa_ipc_wire orvexa_crypto orvexa_utils orvexa_logger)
orvexa_fuzz_target(signin_handshake DEPS orvexa_ipc orvexa_ipc_wire orvexa_srp orvexa_login_manager orvexa_utils orvexa_logger)
orvexa_fuzz_target(signin_channel DEPS orvexa_ipc_wire orvexa_logger)
