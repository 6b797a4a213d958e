// Edge coverage for libFuzzer from GCC's -fsanitize-coverage=trace-pc: GCC calls
// __sanitizer_cov_trace_pc at every basic block, and libFuzzer (which no longer reads that hook
// itself) is handed a table of 8-bit counters indexed by a hash of the previous and the current
// block, the way AFL counts edges. The engine scans the whole table after every input, so it is
// kept no larger than the code under test needs. The comparison hooks of trace-cmp go to libFuzzer
// directly.
#include <stddef.h>
#include <stdint.h>

#define ZEMTA_EDGE_COUNTERS (1u << 16)

void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

static uint8_t counters[ZEMTA_EDGE_COUNTERS];
static _Thread_local uintptr_t previous;

__attribute__((constructor)) static void register_counters(void) {
  __sanitizer_cov_8bit_counters_init(counters, counters + ZEMTA_EDGE_COUNTERS);
}

void __sanitizer_cov_trace_pc(void) {
  uintptr_t block = (uintptr_t)__builtin_return_address(0);
  block ^= block >> 17;
  block *= 0x9E3779B97F4A7C15u;
  block >>= 40;
  counters[(block ^ previous) & (ZEMTA_EDGE_COUNTERS - 1)]++;
  previous = block >> 1;
}

// GCC's trace-cmp also reports floating-point comparisons, which libFuzzer has no hook for.
void __sanitizer_cov_trace_cmpf(float a, float b) {
  (void)a;
  (void)b;
}
void __sanitizer_cov_trace_cmpd(double a, double b) {
  (void)a;
  (void)b;
}
