# Files that other programs write and the agent reads: the local account
# table, the device signature, the data folder's small items, the Linux
# inventory texts, the activity texts and the account names and texts.
orvexa_fuzz_target(account_table DEPS orvexa_user_platform orvexa_base orvexa_logger)
orvexa_fuzz_target(device_signature DEPS orvexa_device_uuid orvexa_base orvexa_logger)
orvexa_fuzz_target(config_items DEPS orvexa_utils orvexa_logger orvexa_base)
orvexa_fuzz_target(linux_inventory DEPS orvexa_system orvexa_base fmt::fmt)
orvexa_fuzz_target(activity_template DEPS orvexa_activity orvexa_db orvexa_base orvexa_logger)
orvexa_fuzz_target(account_names DEPS orvexa_user_linux_text orvexa_base)
