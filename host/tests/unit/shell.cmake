# The page channel and the main-thread queue, without a display.
talvora_add_test(channel_test
  SOURCES unit/channel_test.cpp
  LIBS talvora_shell_core
  LABELS threads)

# What the update dialog shows of a release's notes.
talvora_add_test(update_notes_test
  SOURCES unit/update_notes_test.cpp
  LIBS talvora_update_dialog)

talvora_add_test(glib_log_test
  SOURCES unit/glib_log_test.cpp
  LIBS talvora_shell_core)
