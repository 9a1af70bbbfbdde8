/*
 * Checks route_glib_log_lines inside a child process from test::in_child, with standard error
 * swapped for a pipe whose read end pipe_as_stderr returns. One test fills the pipe first and
 * expects a thousand warnings not to stall the child. The other flushes platform diagnostics,
 * drains the pipe and expects glib's usual warning and message lines in order, with the debug line
 * dropped.
 */
#include "shell/glib_log.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "in_child.h"
#include "platform/diagnostics.h"

namespace talvora::shell {
namespace {

// Standard error replaced by a new pipe; its reading end.
int pipe_as_stderr() {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  return fds[0];
}

TEST(GlibLogLines, AFullStandardErrorHoldsUpNoWarning) {
  const auto done = test::in_child([] {
    pipe_as_stderr();  // never read
    ::fcntl(STDERR_FILENO, F_SETFL, O_NONBLOCK);
    const std::string block(4096, 'x');
    while (::write(STDERR_FILENO, block.data(), block.size()) > 0) {
    }
    ::fcntl(STDERR_FILENO, F_SETFL, 0);
    route_glib_log_lines();
    for (int i = 0; i < 1000; ++i) g_warning("warning %d from a library", i);
    return std::string("returned");
  });
  EXPECT_EQ(done, "returned") << "a warning waited for the reader of standard error";
}

TEST(GlibLogLines, GoToStandardErrorAsGlibWritesThemAndDropWhatItDrops) {
  const auto text = test::in_child([] {
    ::unsetenv("G_MESSAGES_DEBUG");
    const int reader = pipe_as_stderr();
    route_glib_log_lines();
    g_warning("warning %d", 1);
    g_debug("a debug line");
    g_message("a message");
    platform::diagnostics().flush(std::chrono::seconds(5));
    ::fcntl(reader, F_SETFL, O_NONBLOCK);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    return out;
  });
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("WARNING **: "), std::string::npos) << *text;
  EXPECT_NE(text->find("warning 1\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("a message\n"), std::string::npos) << *text;
  EXPECT_LT(text->find("warning 1\n"), text->find("a message\n")) << *text;
  EXPECT_EQ(text->find("a debug line"), std::string::npos) << *text;
}

}  // namespace
}  // namespace talvora::shell
