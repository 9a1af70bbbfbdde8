# Window-state persistence (talvora_window_state): the shell's plugin, without GTK.
add_library(talvora_window_state STATIC ${CMAKE_CURRENT_LIST_DIR}/window_state.cpp)
target_link_libraries(talvora_window_state PUBLIC talvora_shell_core)
