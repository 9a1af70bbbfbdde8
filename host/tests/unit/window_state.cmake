# The window-state table, its file and the plugin's hooks and commands, with a fake window.
talvora_add_test(window_state_test
  SOURCES unit/window_state_test.cpp
  LIBS talvora_window_state)
