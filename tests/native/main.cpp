// Shared main of the native tests: starts one embedded R (so that R_NaN, R_chk_calloc and
// Rf_error work) before GoogleTest runs, and ends it afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>

#define CSTACK_DEFNS 1
#include <Rembedded.h>
#include <Rinterface.h>

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // R refuses to start without R_HOME; the configure step recorded the installed one.
  setenv("R_HOME", TARNWICK_R_HOME, 0);
  // Every requested thread runs, however small the test's graph: the engine would otherwise
  // cap the team by the work. Tests that need the cap switch it back on.
  setenv("TARNWICK_TEAM_BY_WORK", "0", 0);
  char *r_argv[] = {(char *)"R", (char *)"--vanilla", (char *)"--silent", (char *)"--no-echo"};
  Rf_initEmbeddedR(4, r_argv);
  // The test threads' stacks are not R's: switch off R's C stack check.
  R_CStackLimit = (uintptr_t)-1;
  // A fault in a worker thread must end the test at once; R's handlers for these signals
  // expect R's own thread and can hang there.
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) signal(sig, SIG_DFL);
  const int status = RUN_ALL_TESTS();
  Rf_endEmbeddedR(0);
  return status;
}
