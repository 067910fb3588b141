// Proves that the sanitizer run can see a leak of the kind the library could make: an
// embedded R, then scratch taken from R's checked allocator and from malloc inside an
// OpenMP region, neither released. Run under the same options as the native suite, it
// must end with a LeakSanitizer report naming both allocation sites.
#include <omp.h>
#include <stdint.h>
#include <stdlib.h>

#define CSTACK_DEFNS 1
#include <R.h>
#include <Rembedded.h>
#include <Rinterface.h>

static void *volatile sink;

__attribute__((noinline)) static void leak_r_scratch() {
  int *idx = (int *)R_chk_calloc(1000, sizeof(int));
  idx[0] = 1;
  sink = nullptr;
}

__attribute__((noinline)) static void leak_worker_block() {
#pragma omp parallel num_threads(2)
  {
    if (omp_get_thread_num() == 0) {
      double *block = (double *)malloc(4096 * sizeof(double));
      block[0] = 1.0;
    }
  }
}

int main() {
  setenv("R_HOME", TARNWICK_R_HOME, 0);
  char *r_argv[] = {(char *)"R", (char *)"--vanilla", (char *)"--silent", (char *)"--no-echo"};
  Rf_initEmbeddedR(4, r_argv);
  R_CStackLimit = (uintptr_t)-1;
  leak_r_scratch();
  leak_worker_block();
  Rf_endEmbeddedR(0);
  return 0;
}
