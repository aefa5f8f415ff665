// One check of a password against its salted form, at the iterations a new
// form gets and at a few others, to choose the iterations for the board.
#include <benchmark/benchmark.h>

#include "platform/secret.h"

namespace {

void BM_SecretCheck(benchmark::State& state) {
  char form[SECRET_FORM_SIZE];
  secret_make("vomzt", form, sizeof form, static_cast<unsigned>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(secret_check("vomzt", form));
}
BENCHMARK(BM_SecretCheck)->Arg(1000)->Arg(SECRET_ITERATIONS)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
