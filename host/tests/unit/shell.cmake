# The page channel and the main-thread queue, without a display.
talvora_add_test(channel_test
  SOURCES unit/channel_test.cpp
  LIBS talvora_shell_core
  LABELS threads)
talvora_add_test(glib_log_test
  SOURCES unit/glib_log_test.cpp
  LIBS talvora_shell_core)
